// What kind of photo file a path names: by the file name's extension and by
// the file's first bytes. No state, nothing written; callable from any thread.
#pragma once
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace formats {

namespace fs = std::filesystem;

// The result of `detect`.
struct Detection {
  std::string extension;        // lower-cased (A-Z only); empty when none
  std::string signature;        // a signature name or "unknown"
  bool raw_candidate = false;   // raw by extension, or by one of the raw signatures
  bool extension_only = false;  // the signature is "unknown"
};

// Wire form: {"extension","signature","raw_candidate","extension_only"}.
base::OJson to_json(const Detection& d);

// The raw extensions, lower case, in table order.
inline constexpr std::array<std::string_view, 30> kRawExtensions = {
    "nef", "nrw", "cr3", "cr2", "crw", "arw", "sr2", "srf", "raf", "rw2", "raw", "orf", "ori", "rwl", "dng",
    "pef", "ptx", "3fr", "fff", "iiq", "cap", "mos", "x3f", "srw", "dcr", "kdc", "k25", "mrw", "erf", "mef"};

// At most this many leading bytes are looked at.
inline constexpr std::size_t kSignatureBytes = 64;

// The last component of a path (trailing separators and "." components
// ignored); none for "/", "." or a path ending in "..".
std::optional<std::string> file_name(const fs::path& p);
// The text after the last "." of the file name, as it is (not lower-cased).
// None when the name has no ".", when its only "." is the first character, when
// there is no file name, or when the extension is not valid UTF-8.
std::optional<std::string> extension(const fs::path& p);
// The file name without its last extension (the whole name when it has none).
std::optional<std::string> stem(const fs::path& p);
// `extension` lower-cased A-Z only.
std::optional<std::string> lower_extension(const fs::path& p);

// The name of the first signature that matches `n` bytes read from the start
// of a file, or "unknown".
std::string_view signature_of(const unsigned char* bytes, std::size_t n);
// True for the signatures that make a file a raw candidate by themselves.
bool raw_signature(std::string_view signature);

// Opens the file (regular files and folders only: a pipe, device or socket is
// refused with "Invalid argument (os error 22)" and never opened), reads
// at most 64 bytes once and names what it finds. Fails with the operating
// system's error text when the file cannot be opened or read.
std::expected<Detection, std::string> detect(const fs::path& p);

// What a file's name says it is: the one table of image extensions, which
// the listing, the transfers, the decoders, the header readers and the
// layout export all ask. A new photo format is one row of it.
enum class Kind { Unknown, Jpeg, Png, Tiff, Pnm, Webp, Avif, Heif, Raw, NotPhoto };
// How the extension spells its kind. Every reader takes the usual spelling
// ("jpg", "jpeg", "png", "tif", "nef"); the header readers and the decoders
// also take the variants ("jfif", "apng"); the rare spellings ("jpe",
// "jif") only the decoders, which look at the bytes first anyway.
enum class Spelling { Usual, Variant, Rare };
struct NamedKind {
  Kind kind = Kind::Unknown;
  Spelling spelling = Spelling::Usual;
};
// By the lower-cased extension; Kind::Unknown for none or one not in the
// table. No file access.
NamedKind kind_by_name(const fs::path& p);

// The extension is one of the raw extensions. No file access.
bool is_raw(const fs::path& p);
// The extension is "jpg" or "jpeg". No file access.
bool is_jpeg(const fs::path& p);
// A photo the browser lists and transfers accept: decided by the extension
// when it is a known photo or non-photo extension, else by the signature.
bool candidate(const fs::path& p);

}  // namespace formats
