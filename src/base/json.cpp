/*
 * Parses JSON under limits on depth and size, names values for error messages, and writes string
 * literals straight into a buffer. The library's parser pulls bytes through a tracking iterator
 * and sends its events to a builder, which forwards them to the library's tree builder or drops
 * them. Iterator and builder share one pointer: the iterator moves it with each byte, and the
 * builder reads it to place a container that is too deep.
 */
#include "base/json.hpp"
#include "base/json_write.hpp"

#include <iterator>

#include "base/fields.hpp"
#include "base/json_strict.hpp"

namespace base {

namespace {

// Reads the text byte by byte and leaves where it stands in `*at`, so the
// reader below can name the place of the bracket it has just been handed.
struct Tracked {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p = nullptr;
  // Points to the one position variable of `parse_bounded`, so copies of the iterator held by the
  // parser all report to the same place.
  const char** at = nullptr;
  reference operator*() const { return *p; }
  Tracked& operator++() {
    *at = ++p;
    return *this;
  }
  Tracked operator++(int) {
    Tracked old = *this;
    ++*this;
    return old;
  }
  bool operator==(const Tracked& o) const { return p == o.p; }
};

// Builds the tree through the library's own builder, passing over every
// container deeper than the limit (and all it holds).
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The `true` makes the library's builder throw on a syntax error. `out` is held by reference and
  // must outlive the builder.
  BoundedBuilder(BoundedJson& out, std::string_view text, const char* const* at, int max_depth)
      : out_(out), dom_(out.value, true), text_(text), at_(at), max_(max_depth) {}

  // The pattern of all scalar events: inside a passed-over container the value is dropped
  // uncounted; otherwise it is counted first, so the value that breaks a bound never reaches the
  // tree. Returning false stops the parser.
  bool null() { return skip_ > 0 || (counted(false) && dom_.null()); }
  bool boolean(bool v) { return skip_ > 0 || (counted(false) && dom_.boolean(v)); }
  bool number_integer(number_integer_t v) { return skip_ > 0 || (counted(false) && dom_.number_integer(v)); }
  bool number_unsigned(number_unsigned_t v) { return skip_ > 0 || (counted(false) && dom_.number_unsigned(v)); }
  bool number_float(number_float_t v, const string_t& s) {
    return skip_ > 0 || (counted(false) && dom_.number_float(v, s));
  }
  bool string(string_t& v) { return skip_ > 0 || (counted(false) && dom_.string(v)); }
  bool binary(binary_t& v) { return skip_ > 0 || (counted(false) && dom_.binary(v)); }
  bool key(string_t& k) {
    if (skip_ > 0) return true;
    // Replaces the previous member's key, so the entry names the member being read. An array's
    // entry stays empty.
    keys_.back() = k;
    return dom_.key(k);
  }
  bool start_object(std::size_t n) { return open(true, n); }
  bool start_array(std::size_t n) { return open(false, n); }
  bool end_object() { return close(true); }
  bool end_array() { return close(false); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);
  }

 private:
  bool open(bool object, std::size_t n) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    // `keys_.size()` is the depth of the container about to open. With a limit of 0 the top one
    // opens at 0, and one inside it, at 1, is passed over.
    if (static_cast<int>(keys_.size()) > max_) {
      // Only the first container past the limit is reported. For `{"a":[{}]}` with a limit of 1,
      // the inner `{` gives column 7 and the keys "a" and "".
      if (!out_.too_deep) {
        const auto end = static_cast<std::size_t>(*at_ - text_.data());
        out_.too_deep = strict::located(text_, strict::Fault{"recursion limit exceeded", end});
        out_.keys = keys_;
      }
      skip_ = 1;
      return true;
    }
    if (!counted(true)) return false;
    keys_.emplace_back();
    return object ? dom_.start_object(n) : dom_.start_array(n);
  }
  // Mirrors `open`: passing over `[[]]` takes `skip_` through 1, 2, 1, 0, and only then do events
  // reach the tree again.
  bool close(bool object) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    keys_.pop_back();
    return object ? dom_.end_object() : dom_.end_array();
  }

  // Counts one more value entering the tree; false (the reading stops) past
  // the bounds.
  bool counted(bool container) {
    // A container counts here as a value and again below as a container. Exactly
    // `kMaxRequestValues` values pass; the next one stops the reading.
    if (++values_ > kMaxRequestValues) {
      out_.too_large = "more than " + std::to_string(kMaxRequestValues) + " values";
      return false;
    }
    if (container && ++containers_ > kMaxRequestContainers) {
      out_.too_large = "more than " + std::to_string(kMaxRequestContainers) + " objects and arrays";
      return false;
    }
    return true;
  }

  BoundedJson& out_;
  // This class lives in the library's `detail` namespace, outside its public interface, so check
  // it when the library is upgraded.
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t values_ = 0, containers_ = 0;
  std::string_view text_;
  const char* const* at_;
  int max_;
  std::size_t skip_ = 0;           // containers open inside a passed-over one
  std::vector<std::string> keys_;  // one per open container
};

}  // namespace

BoundedJson parse_bounded(std::string_view text, int max_depth) {
  BoundedJson out;
  const char* at = text.data();
  BoundedBuilder builder(out, text, &at, max_depth);
  // The result is not needed: syntax errors throw, and a stop at a bound leaves `too_large` set.
  // In that case `value` holds only the part built so far and the rest of the text was never
  // checked, so callers must look at `too_large` first.
  Json::sax_parse(Tracked{text.data(), &at}, Tracked{text.data() + text.size(), &at}, &builder);
  return out;
}


std::string describe(const Json& v) {
  namespace shown = fields::shown;
  switch (v.type()) {
    case Json::value_t::null: return std::string(shown::null);
    case Json::value_t::boolean: return shown::boolean(v.get<bool>());
    case Json::value_t::string: return shown::string(v.get_ref<const std::string&>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return shown::integer(v.dump());
    case Json::value_t::number_float: return shown::floating(v.dump());
    case Json::value_t::array: return std::string(shown::sequence);
    case Json::value_t::object: return std::string(shown::map);
    // Reached by the library's binary and discarded kinds.
    default: return "value";
  }
}

// Copies stretches of ordinary bytes in one go and breaks them only at a byte that needs an
// escape. For `a"b` it appends `a`, then the escaped quote, then `b` after the loop.
void append_quoted(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Unsigned, so that bytes of multi-byte characters compare above 0x20 and are copied
    // unchanged.
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(utf8.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(utf8.data() + plain, utf8.size() - plain);
  out.push_back('"');
}

}  // namespace base
