/*
 * Runs the external preview tools, names cached previews, and turns Info records into JSON and
 * back. A tool run yields its standard output as valid UTF-8, or else one line of error text.
 * Cache names hash the path together with the file's current state, so an edited photo gets a new
 * name. Reading Info goes through a SAX handler that follows one value at a time: a key selects a
 * table entry, and the next value must suit that entry or parsing stops with a worded error. Image
 * work is handed to the imaging code, with the written size copied back into Info.
 */
#include "previews/preview.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/fields.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace preview {

namespace {

// Enough bytes for the first kStderrChars characters whatever their width
// (an invalid byte becomes one character of its own).
constexpr std::size_t kStderrBytes = kStderrChars * 4;

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  // `seen` counts characters begun, so the loop stops where character count + 1 would start and
  // never splits one. For "aéb" and a count of 2, byte 2 continues the é and is passed over, and
  // the stop at byte 3 returns "aé".
  std::size_t i = 0, seen = 0;
  while (i < text.size()) {
    if (base::utf8_boundary(text, i)) {
      if (seen == count) break;
      ++seen;
    }
    ++i;
  }
  return text.substr(0, i);
}

}  // namespace

// The tool's path becomes argv[0], with `args` after it. Success means exit code 0 and returns
// standard output; any other exit code returns the start of standard error as the error.
std::expected<std::string, std::string> run(const fs::path& tool, const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
  std::vector<std::string> argv{tool.native()};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunLimits limits;
  limits.timeout = timeout;
  limits.stop = stop;
  limits.err_keep = kStderrBytes;
  auto r = base::run(argv, limits);
  // The exit code is consulted only once a failed run, a timeout and a stop are ruled out, so
  // those three report their own text and not whatever the tool had printed.
  if (r.error != 0) return std::unexpected(base::os_error(r.error));
  if (r.timed_out) return std::unexpected(std::string(kTimeoutText));
  if (r.stopped) return std::unexpected(std::string(imaging::kStoppedText));
  if (r.exit_code == 0) return base::lossy_utf8(r.out);
  // Conversion comes before the cut because first_chars needs valid UTF-8, and the limit on kept
  // bytes may itself have split a character.
  return std::unexpected(first_chars(base::lossy_utf8(r.err), kStderrChars));
}

std::expected<std::string, std::string> query(const fs::path& tool, const fs::path& source, const std::string& mode,
                                              std::chrono::milliseconds timeout) {
  // The tools take the output file second; these modes never open it.
  return run(tool, {source.native(), "unused", mode}, timeout);
}

// ---------------------------------------------------------------- key

std::expected<std::string, std::string> key(const fs::path& path, std::uint32_t size) {
  // Cut short at a NUL byte, the path would name (and cache) another file.
  if (base::has_nul(path.native())) return std::unexpected(std::string(base::kNulPathText));
  // stat follows symbolic links: size and time are those of the target, while the hashed path
  // stays the link's own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::last_os_error());
  // Nanoseconds since 1970, so 1 s and 5 ns give 1000000005. The 128-bit type keeps the
  // multiplication from overflowing for any 64-bit second count; times before 1970 count as 0.
  unsigned __int128 mtime = 0;
  if (st.st_mtim.tv_sec >= 0)
    mtime = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
            static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  // Changing this text in any way renames every cached preview, and the metadata cache files too,
  // since metadata::cache_file builds their names from this key and strips its "jpg" ending.
  std::string text = "raw-v2:" + base::lossy_utf8(path.native()) + ":" + std::to_string(st.st_size) + ":" +
                     base::u128_text(mtime) + ":" + std::to_string(size);
  return base::sha256_hex(text) + ".jpg";
}

// ---------------------------------------------------------------- Info

std::string to_json(const Info& i) {
  // The key names must match those in kFields, or parse_info would skip the values as unknown
  // keys.
  std::string s;
  s.reserve(256);
  s += "{\"engine\":" + base::quote(i.engine);
  s += ",\"method\":" + base::quote(i.method);
  s += ",\"make\":" + base::quote(i.make);
  s += ",\"model\":" + base::quote(i.model);
  s += ",\"decoder\":" + base::quote(i.decoder);
  s += ",\"rawWidth\":" + std::to_string(i.raw_width);
  s += ",\"rawHeight\":" + std::to_string(i.raw_height);
  s += ",\"flip\":" + std::to_string(i.flip);
  s += ",\"bits\":" + std::to_string(i.bits);
  s += ",\"width\":" + std::to_string(i.width);
  s += ",\"height\":" + std::to_string(i.height);
  s += ",\"elapsed_ms\":" + base::u128_text(i.elapsed_ms);
  s += "}";
  return s;
}

namespace {

namespace fields = base::fields;

enum class Kind { Text, U32, I32, U128 };

struct Field {
  const char* name;
  Kind kind;
};

// The position in this table is what `field_` holds: text_field and set_int switch on it, and
// `seen_` uses it as a bit number. Reordering or inserting an entry means changing both switches
// as well.
constexpr std::array<Field, 12> kFields = {{
    {"engine", Kind::Text},
    {"method", Kind::Text},
    {"make", Kind::Text},
    {"model", Kind::Text},
    {"decoder", Kind::Text},
    {"rawWidth", Kind::U32},
    {"rawHeight", Kind::U32},
    {"flip", Kind::I32},
    {"bits", Kind::U32},
    {"width", Kind::U32},
    {"height", Kind::U32},
    {"elapsed_ms", Kind::U128},
}};

std::string_view expected_text(Kind k) {
  switch (k) {
    case Kind::Text: return fields::kString;
    case Kind::U32: return fields::type_name<std::uint32_t>();
    case Kind::I32: return fields::type_name<std::int32_t>();
    case Kind::U128: return "u128";
  }
  return "";
}

// Reads the Info object event by event, so that duplicate keys and the raw
// text of large numbers are seen.
class InfoReader : public nlohmann::json_sax<base::Json> {
 public:
  explicit InfoReader(Info& info) : info_(info) {}
  std::string error;

  // No known key accepts null; it is a type error and does not stand for an absent value.
  bool null() override { return scalar(std::string(fields::shown::null), [&](Kind) { return false; }); }
  bool boolean(bool v) override { return scalar(fields::shown::boolean(v), [&](Kind) { return false; }); }
  bool number_integer(number_integer_t v) override {
    // Only negative numbers arrive here.
    std::string shown = fields::shown::integer(std::to_string(v));
    return scalar(shown, [&](Kind k) {
      // For example, -1 is accepted for "flip", is an invalid value for "width", and is an invalid
      // type for "make".
      if (k == Kind::I32 && v >= INT32_MIN) {
        set_int(v);
        return true;
      }
      if (k != Kind::Text) invalid_value_ = true;
      return false;
    });
  }
  bool number_unsigned(number_unsigned_t v) override {
    std::string shown = fields::shown::integer(std::to_string(v));
    return scalar(shown, [&](Kind k) {
      // 4294967296 is one too large for "rawWidth" and is refused as an invalid value, while
      // "elapsed_ms" takes it.
      if ((k == Kind::U32 && v <= UINT32_MAX) || (k == Kind::I32 && v <= INT32_MAX) || k == Kind::U128) {
        set_int(static_cast<unsigned __int128>(v));
        return true;
      }
      if (k != Kind::Text) invalid_value_ = true;
      return false;
    });
  }
  bool number_float(number_float_t, const string_t& raw) override {
    // Integers too large for 64 bits arrive here with their text.
    bool digits = !raw.empty() && std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool negative_integer = raw.size() > 1 && raw[0] == '-' &&
                            std::all_of(raw.begin() + 1, raw.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::string shown = digits || negative_integer ? fields::shown::integer(raw) : fields::shown::floating(raw);
    return scalar(shown, [&](Kind k) {
      if (digits && k == Kind::U128) {
        unsigned __int128 v = 0;
        const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
        for (char c : raw) {
          unsigned d = static_cast<unsigned>(c - '0');
          // Tests before multiplying that v * 10 + d still fits. The maximum ends in 455: with the
          // leading digits ending in 145, a last digit of 5 passes and a 6 is refused.
          if (v > (max - d) / 10) {
            invalid_value_ = true;
            return false;
          }
          v = v * 10 + d;
        }
        set_int(v);
        return true;
      }
      if ((digits || negative_integer) && k != Kind::Text) invalid_value_ = true;
      return false;
    });
  }
  bool string(string_t& v) override {
    return scalar(fields::shown::string(v), [&](Kind k) {
      if (k != Kind::Text) return false;
      text_field() = v;
      return true;
    });
  }
  bool binary(binary_t&) override { return scalar("bytes", [&](Kind) { return false; }); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    // nested judges the container by the depth it stands in, so it must run before the depth is
    // raised.
    if (!nested(fields::shown::map)) return false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!nested(fields::shown::sequence)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Keys inside nested objects belong to an ignored value, so a "width" in there neither sets a
    // field nor counts as a duplicate.
    if (depth_ != 1) return true;
    // Stays -2 for an unknown key, whose value is then skipped. Such keys may repeat; only known
    // ones are checked for duplicates.
    field_ = -2;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (name != kFields[i].name) continue;
      if (seen_ & (1u << i)) {
        error = fields::duplicate_field(name);
        return false;
      }
      seen_ |= 1u << i;
      field_ = static_cast<int>(i);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // A scalar value: at the top level it is the wrong kind of document; as the
  // value of a known key it must be accepted by `take`.
  template <class F>
  bool scalar(const std::string& shown, F&& take) {
    if (depth_ == 0) {
      error = fields::invalid_type(shown, "struct Info");
      return false;
    }
    // Accepts without storing anything inside a nested container or under an unknown key.
    if (depth_ != 1 || field_ < 0) return true;
    Kind k = kFields[static_cast<std::size_t>(field_)].kind;
    // Cleared for each value, since `take` sets it only when the kind is right but the number is
    // out of range; that choice decides which error text is used.
    invalid_value_ = false;
    if (take(k)) {
      field_ = -1;
      return true;
    }
    error = invalid_value_ ? fields::invalid_value(shown, expected_text(k))
                           : fields::invalid_type(shown, expected_text(k));
    return false;
  }
  // An object or array: fine inside an ignored key, wrong for a known one.
  bool nested(std::string_view what) {
    if (depth_ == 0) {
      error = fields::invalid_type(what, "struct Info");
      return false;
    }
    if (depth_ == 1 && field_ >= 0) {
      error = fields::invalid_type(what, expected_text(kFields[static_cast<std::size_t>(field_)].kind));
      return false;
    }
    if (depth_ == 1) field_ = -1;
    return true;
  }
  std::string& text_field() {
    switch (field_) {
      case 0: return info_.engine;
      case 1: return info_.method;
      case 2: return info_.make;
      case 3: return info_.model;
      default: return info_.decoder;
    }
  }
  template <class V>
  void set_int(V v) {
    // The casts lose nothing, because the number handlers check the range against the field's kind
    // before calling this. The default case is index 11, "elapsed_ms".
    switch (field_) {
      case 5: info_.raw_width = static_cast<std::uint32_t>(v); break;
      case 6: info_.raw_height = static_cast<std::uint32_t>(v); break;
      case 7: info_.flip = static_cast<std::int32_t>(v); break;
      case 8: info_.bits = static_cast<std::uint32_t>(v); break;
      case 9: info_.width = static_cast<std::uint32_t>(v); break;
      case 10: info_.height = static_cast<std::uint32_t>(v); break;
      default: info_.elapsed_ms = static_cast<unsigned __int128>(v); break;
    }
  }

  Info& info_;
  int depth_ = 0;
  int field_ = -1;  // index of the known key awaiting its value; -2 ignored key
  std::uint32_t seen_ = 0;
  bool invalid_value_ = false;
};

}  // namespace

// Keys that are missing are no error and leave their members as constructed. The last argument of
// sax_parse makes text after the object a failure. When a handler refuses a value its own message
// is returned, and a half-filled Info is never handed out.
std::expected<Info, std::string> parse_info(std::string_view text) {
  Info info;
  InfoReader reader(info);
  bool ok = base::Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  if (!ok) return std::unexpected(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  return info;
}

std::expected<Info, std::string> read_info(const fs::path& file) {
  auto bytes = base::read_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_info(*bytes);
}

// ---------------------------------------------------------------- images

std::expected<imaging::Image, std::string> read_image(const fs::path& path) { return imaging::read_image(path); }

// With `use_flip`, info.flip must already hold the photo's orientation, as it is read before
// saving.
base::Status save_image(const fs::path& source, const fs::path& destination, std::uint32_t size, Info& info,
                        bool use_flip, const std::atomic<bool>* stop, bool* refused_for_good) {
  imaging::Turn turn;
  if (use_flip) turn.flip = info.flip;
  turn.stop = stop;
  std::optional<imaging::Size> written;
  auto status = imaging::save_image(source, destination, size, turn, written, refused_for_good);
  // The size is copied whenever imaging reports one, whatever the status; without one, the
  // caller's width and height stay untouched.
  if (written) {
    info.width = written->width;
    info.height = written->height;
  }
  return status;
}

}  // namespace preview
