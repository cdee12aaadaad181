#include "library/formats.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace formats {

namespace {

// Index of the dot that starts the extension in a file name, or npos.
std::size_t extension_dot(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  return dot;
}

bool starts(const unsigned char* b, std::size_t at, std::string_view what) {
  return std::memcmp(b + at, what.data(), what.size()) == 0;
}

struct NameRow {
  std::string_view extension;
  Kind kind;
  Spelling spelling;
};
constexpr NameRow kNames[] = {
    {"jpg", Kind::Jpeg, Spelling::Usual},   {"jpeg", Kind::Jpeg, Spelling::Usual},
    {"jfif", Kind::Jpeg, Spelling::Variant}, {"jpe", Kind::Jpeg, Spelling::Rare},
    {"jif", Kind::Jpeg, Spelling::Rare},     {"png", Kind::Png, Spelling::Usual},
    {"apng", Kind::Png, Spelling::Variant},  {"tif", Kind::Tiff, Spelling::Usual},
    {"tiff", Kind::Tiff, Spelling::Usual},   {"pbm", Kind::Pnm, Spelling::Usual},
    {"pgm", Kind::Pnm, Spelling::Usual},     {"ppm", Kind::Pnm, Spelling::Usual},
    {"pnm", Kind::Pnm, Spelling::Usual},     {"pam", Kind::Pnm, Spelling::Usual},
    {"webp", Kind::Webp, Spelling::Usual},   {"avif", Kind::Avif, Spelling::Usual},
    {"heic", Kind::Heif, Spelling::Usual},   {"heif", Kind::Heif, Spelling::Usual},
    // Files that sit beside photos and are never one, whatever their bytes.
    {"db", Kind::NotPhoto, Spelling::Usual},   {"xmp", Kind::NotPhoto, Spelling::Usual},
    {"txt", Kind::NotPhoto, Spelling::Usual},  {"log", Kind::NotPhoto, Spelling::Usual},
    {"pdf", Kind::NotPhoto, Spelling::Usual},  {"json", Kind::NotPhoto, Spelling::Usual},
    {"sqlite", Kind::NotPhoto, Spelling::Usual},
};

constexpr std::string_view kRawSignatures[] = {"fujifilm-raf", "sigma-x3f",     "minolta-mrw", "canon-crw",
                                               "canon-cr3",    "panasonic-rw2", "olympus-orf"};

}  // namespace

base::OJson to_json(const Detection& d) {
  base::OJson j = base::OJson::object();
  j["extension"] = d.extension;
  j["signature"] = d.signature;
  j["raw_candidate"] = d.raw_candidate;
  j["extension_only"] = d.extension_only;
  return j;
}

std::optional<std::string> file_name(const fs::path& p) {
  std::string_view s = p.native();
  // Walk back over trailing separators and "." components.
  for (;;) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    std::size_t slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (last == ".") {
      s = slash == std::string_view::npos ? std::string_view{} : s.substr(0, slash);
      continue;
    }
    if (last == "..") return std::nullopt;
    return std::string(last);
  }
}

std::optional<std::string> extension(const fs::path& p) {
  auto name = file_name(p);
  if (!name) return std::nullopt;
  std::size_t dot = extension_dot(*name);
  if (dot == std::string::npos) return std::nullopt;
  std::string ext = name->substr(dot + 1);
  if (!base::valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::optional<std::string> stem(const fs::path& p) {
  auto name = file_name(p);
  if (!name) return std::nullopt;
  std::size_t dot = extension_dot(*name);
  if (dot == std::string::npos) return name;
  return name->substr(0, dot);
}

std::optional<std::string> lower_extension(const fs::path& p) {
  auto ext = extension(p);
  if (ext) *ext = base::ascii_lower(*ext);
  return ext;
}

std::string_view signature_of(const unsigned char* b, std::size_t n) {
  if (n >= 3 && starts(b, 0, "\xFF\xD8\xFF")) return "jpeg";
  if (n >= 8 && starts(b, 0, "\x89PNG\r\n\x1A\n")) return "png";
  if (n >= 15 && starts(b, 0, "FUJIFILMCCD-RAW")) return "fujifilm-raf";
  if (n >= 4 && starts(b, 0, "FOVb")) return "sigma-x3f";
  if (n >= 4 && starts(b, 0, std::string_view("\0MRM", 4))) return "minolta-mrw";
  if (n >= 15 && starts(b, 6, "HEAPCCDR")) return "canon-crw";
  if (n >= 13 && starts(b, 4, "ftyp") && starts(b, 8, "crx ")) return "canon-cr3";
  if (n >= 13 && starts(b, 4, "ftyp")) return "iso-bmff";
  if (n >= 4 && (starts(b, 0, std::string_view("II*\0", 4)) || starts(b, 0, std::string_view("MM\0*", 4)) ||
                 starts(b, 0, std::string_view("II+\0", 4)) || starts(b, 0, std::string_view("MM\0+", 4))))
    return "tiff-container";
  if (n >= 4 && starts(b, 0, std::string_view("IIU\0", 4))) return "panasonic-rw2";
  if (n >= 4 && (starts(b, 0, "IIRO") || starts(b, 0, "IIRS") || starts(b, 0, "MMOR"))) return "olympus-orf";
  return "unknown";
}

bool raw_signature(std::string_view signature) {
  for (auto s : kRawSignatures)
    if (s == signature) return true;
  return false;
}

std::expected<Detection, std::string> detect(const fs::path& p) {
  // A folder fails at the read as any read failure does.
  auto opened = base::open_photo(p);
  if (!opened) return std::unexpected(opened.error());
  unsigned char buf[kSignatureBytes] = {};
  ssize_t n;
  do {
    n = ::read(opened->fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(base::last_os_error());

  Detection d;
  d.extension = lower_extension(p).value_or("");
  d.signature = std::string(signature_of(buf, static_cast<std::size_t>(n)));
  d.raw_candidate = is_raw(p) || raw_signature(d.signature);
  d.extension_only = d.signature == "unknown";
  return d;
}

NamedKind kind_by_name(const fs::path& p) {
  auto ext = lower_extension(p);
  if (!ext) return {};
  for (auto r : kRawExtensions)
    if (*ext == r) return {Kind::Raw, Spelling::Usual};
  for (const auto& row : kNames)
    if (*ext == row.extension) return {row.kind, row.spelling};
  return {};
}

bool is_raw(const fs::path& p) { return kind_by_name(p).kind == Kind::Raw; }

bool is_jpeg(const fs::path& p) {
  const auto n = kind_by_name(p);
  return n.kind == Kind::Jpeg && n.spelling == Spelling::Usual;
}

bool candidate(const fs::path& p) {
  // Listed by the name alone: raws and the usual names of JPEG, PNG, TIFF
  // and HEIF; never the files that sit beside photos. Any other name is
  // decided by the file's first bytes.
  const auto n = kind_by_name(p);
  if (n.spelling == Spelling::Usual) {
    switch (n.kind) {
      case Kind::Raw:
      case Kind::Jpeg:
      case Kind::Png:
      case Kind::Tiff:
      case Kind::Heif: return true;
      case Kind::NotPhoto: return false;
      default: break;
    }
  }
  auto d = detect(p);
  return d && d->signature != "unknown";
}

}  // namespace formats
