/*
 * A recursive-descent JSON reader over a single cursor. The first byte of a value picks its
 * branch; objects and arrays share one loop that calls back into the value reader for what they
 * hold. Each step leaves the cursor just past what it read, and the next step relies on that. A
 * fault is returned up through the callers with its byte offset, and line and column are worked
 * out only when it is turned into text.
 */
#include "base/json_strict.hpp"

#include <algorithm>

#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace base::strict {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string located(std::string_view text, const Fault& fault) {
  const std::size_t end = std::min(fault.end, text.size());
  std::size_t line = 1, column = 0;
  for (std::size_t k = 0; k < end; ++k) {
    if (text[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fault.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe(const Value& v) {
  namespace shown = fields::shown;
  switch (v.kind) {
    case Value::Kind::Null: return std::string(shown::null);
    case Value::Kind::Bool: return shown::boolean(v.boolean);
    case Value::Kind::String: return shown::string(v.text);
    case Value::Kind::Number: return v.integral ? shown::integer(v.text) : shown::floating(v.text);
    case Value::Kind::Array: return std::string(shown::sequence);
    case Value::Kind::Object: return std::string(shown::map);
  }
  return "value";
}

void Reader::skip_space() {
  while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
}

// The offset is one past the cursor because `Fault::end` includes the byte at fault. At the end of
// the text there is no such byte, so the size is used.
std::unexpected<Fault> Reader::fail(std::string message) const {
  return std::unexpected(Fault{std::move(message), at_end() ? s_.size() : i_ + 1});
}

// Does not skip space: the cursor must already stand on the value's first byte, or "expected
// value" is returned.
Result<Value> Reader::value() {
  if (at_end()) return fail("EOF while parsing a value");
  Value v;
  const char c = s_[i_];
  Result<void> r;
  if (c == '{') {
    v.kind = Value::Kind::Object;
    // Members are appended without looking for an equal key, so repeats survive in written order
    // for the decoder to judge.
    r = members([&](std::string key, std::size_t key_end) -> Result<void> {
      auto item = value();
      if (!item) return std::unexpected(item.error());
      v.members.push_back({std::move(key), key_end, std::move(*item)});
      return {};
    });
  } else if (c == '[') {
    v.kind = Value::Kind::Array;
    r = container(']', [&]() -> Result<void> {
      auto item = value();
      if (!item) return std::unexpected(item.error());
      v.items.push_back(std::move(*item));
      return {};
    });
  } else if (c == '"') {
    v.kind = Value::Kind::String;
    auto text = string();
    if (!text) return std::unexpected(text.error());
    v.text = std::move(*text);
  } else if (c == '-' || digit(c)) {
    r = number(v);
  } else if (c == 't' || c == 'f') {
    v.kind = Value::Kind::Bool;
    v.boolean = c == 't';
    r = literal(v.boolean ? "true" : "false");
  } else if (c == 'n') {
    // `kind` is Null from the start, so nothing needs setting.
    r = literal("null");
  } else {
    return fail("expected value");
  }
  if (!r) return std::unexpected(r.error());
  // Taken before any following space is skipped, so `end` is just past the value itself.
  v.end = i_;
  return v;
}

// The object or array at the cursor: `item` reads each member or element.
Result<void> Reader::container(char close, const std::function<Result<void>()>& item) {
  // `depth_` counts the containers already open, so with `max_depth` 0 `[1]` is read and `[[1]]`
  // is refused at its second bracket. This also bounds the recursion through `value`. Faults leave
  // `depth_` and the cursor as they are, so reading cannot go on after one.
  if (depth_ > options_.max_depth) return fail("recursion limit exceeded");
  ++depth_;
  ++i_;
  const char* eof = close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
  skip_space();
  // The empty container is settled here, before the loop. After a comma a closing bracket is
  // therefore handed to `item`, which refuses it: `[1,]` gives "expected value" and `{"a":1,}`
  // "trailing comma".
  if (!at_end() && s_[i_] == close) {
    ++i_;
    --depth_;
    return {};
  }
  for (;;) {
    skip_space();
    // `item` may read the byte at the cursor without a check of its own because of this test.
    if (at_end()) return fail(eof);
    if (auto r = item(); !r) return r;
    skip_space();
    if (at_end()) return fail(eof);
    const char c = s_[i_];
    if (c == ',') {
      ++i_;
      continue;
    }
    if (c == close) {
      ++i_;
      --depth_;
      return {};
    }
    return fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
  }
}

// Public entry as well as the object branch of `value`, so it checks the opening brace itself.
Result<void> Reader::members(const std::function<Result<void>(std::string key, std::size_t key_end)>& each) {
  if (at_end()) return fail("EOF while parsing a value");
  if (s_[i_] != '{') return fail("expected value");
  return container('}', [&]() -> Result<void> {
    if (s_[i_] != '"') return fail(s_[i_] == '}' ? "trailing comma" : "key must be a string");
    auto key = string();
    if (!key) return std::unexpected(key.error());
    // Must be taken before the space ahead of the colon is skipped.
    const std::size_t key_end = i_;
    skip_space();
    if (at_end()) return fail("EOF while parsing an object");
    if (s_[i_] != ':') return fail("expected `:`");
    ++i_;
    skip_space();
    // If `each` returned without reading the value, the loop in `container` would find the value's
    // first byte where it expects a comma or brace.
    return each(std::move(*key), key_end);
  });
}

// For `trux`, Word leaves the cursor alone and faults at column 1, while Letter advances and
// faults at column 4. What follows the word is not checked here: in `nullx` the `x` is refused by
// the enclosing container or by `finish`.
Result<void> Reader::literal(std::string_view word) {
  if (options_.literals == Literals::Word) {
    if (s_.substr(i_, word.size()) != word) return fail("expected value");
    i_ += word.size();
    return {};
  }
  for (char c : word) {
    if (at_end()) return fail("EOF while parsing a value");
    if (s_[i_] != c) return fail("expected ident");
    ++i_;
  }
  return {};
}

// Checks the grammar and keeps the digits as text without converting them, so no number is too
// large or loses precision here. Called with the cursor on a minus sign or digit.
Result<void> Reader::number(Value& out) {
  out.kind = Value::Kind::Number;
  out.integral = true;
  const std::size_t start = i_;
  // Digits after a sign, a point or an exponent mark: at least one.
  auto digits = [&]() -> Result<void> {
    if (at_end()) return fail("EOF while parsing a value");
    if (!digit(s_[i_])) return fail("invalid number");
    while (!at_end() && digit(s_[i_])) ++i_;
    return {};
  };
  if (s_[i_] == '-') ++i_;
  // A leading zero must stand alone: `0` and `0.5` pass, `01` faults at the `1`.
  if (!at_end() && s_[i_] == '0') {
    ++i_;
    if (!at_end() && digit(s_[i_])) return fail("invalid number");
  } else if (auto r = digits(); !r) {
    return r;
  }
  if (!at_end() && s_[i_] == '.') {
    out.integral = false;
    ++i_;
    if (auto r = digits(); !r) return r;
  }
  if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    // An exponent alone makes the number non-integral, so `1e2` is described as floating point.
    out.integral = false;
    ++i_;
    if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (auto r = digits(); !r) return r;
  }
  out.text = std::string(s_.substr(start, i_ - start));
  return {};
}

// Reads four digits into a value from 0 to 0xFFFF: `00e9` gives 0xE9. A bad digit is itself the
// byte at fault.
Result<char32_t> Reader::hex4() {
  char32_t out = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) return fail("EOF while parsing a string");
    const char c = s_[i_];
    const int d = base::hex_value(c);
    if (d < 0) return fail("invalid escape");
    ++i_;
    out = out * 16 + static_cast<char32_t>(d);
  }
  return out;
}

// At the opening quote; the cursor ends after the closing quote.
Result<std::string> Reader::string() {
  // Steps over the quote without checking it; both callers have done so.
  ++i_;
  std::string out;
  for (;;) {
    if (at_end()) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return out;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      // Validates a whole multi-byte sequence before copying it. The cursor has not moved, so a
      // fault names the sequence's first byte.
      const Utf8Step step = utf8_step(s_, i_);
      if (!step.valid) return fail("invalid unicode code point");
      out.append(s_.substr(i_, step.length));
      i_ += step.length;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i_;
      continue;
    }
    ++i_;
    if (at_end()) return fail("EOF while parsing a string");
    const char e = s_[i_];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      // Nothing is appended yet; the code point follows once the four digits are read below.
      case 'u': break;
      default: return fail("invalid escape");
    }
    ++i_;
    if (e != 'u') continue;
    // A surrogate fault is placed at the last digit of its escape.
    auto lone = [&](const char* which) {
      // `i_` already stands just past the last digit read; `fail` would add one and name the byte
      // after it.
      return std::unexpected(Fault{std::string("lone ") + which + " surrogate in hex escape", i_});
    };
    auto cp = hex4();
    if (!cp) return std::unexpected(cp.error());
    if (*cp >= 0xDC00 && *cp <= 0xDFFF) return lone("trailing");
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (s_.substr(i_, 2) != "\\u") return lone("leading");
      i_ += 2;
      auto low = hex4();
      if (!low) return std::unexpected(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return lone("leading");
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, *cp);
  }
}

Result<void> Reader::finish() {
  skip_space();
  if (!at_end()) return fail("trailing characters");
  return {};
}

// The tree owns copies of its strings, so it may outlive `text`.
Result<Value> parse(std::string_view text, Options options) {
  Reader reader(text, options);
  reader.skip_space();
  auto v = reader.value();
  if (!v) return v;
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return v;
}

}  // namespace base::strict
