// The TIFF structure of an EXIF block or a TIFF file: its header, its image
// file directories (IFDs) and the values of their entries. This is the one
// reader of that structure (camera facts, a TIFF's size, the orientation of
// a JPEG or PNG). A directory is read whole: every entry must lie inside the
// block, and so must every value that does not fit in its entry; the first
// damaged entry fails the whole directory.
//
// (The namespace is not called "tiff": libtiff declares a `struct tiff`.)
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "previews/headers.hpp"

namespace ifd {

// Reads fail with this text when the structure points past its block.
inline constexpr const char* kTruncated = "invalid EXIF data: truncated";

struct Entry {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint64_t offset = 0;  // of the value within the block
  std::uint64_t size = 0;    // bytes of the value
};
using Entries = std::vector<std::pair<std::uint16_t, Entry>>;

class Reader {
 public:
  explicit Reader(headers::Bytes block) : block_(std::move(block)) {}

  // The byte order mark and the magic number 42; the offset of IFD0.
  std::expected<std::uint32_t, std::string> header();
  // Keeps the first entry of each wanted tag of the directory at `offset`.
  std::expected<void, std::string> directory(std::uint64_t offset, const std::vector<std::uint16_t>& wanted,
                                             Entries& out) const;
  // Exactly `n` bytes at `off`; outside the block: kTruncated.
  std::expected<void, std::string> read(std::uint64_t off, void* buf, std::size_t n) const;
  // The value's bytes.
  std::expected<std::string, std::string> bytes(const Entry& e) const;

  std::uint16_t u16(const unsigned char* p) const;
  std::uint32_t u32(const unsigned char* p) const;

 private:
  headers::Bytes block_;
  bool little_ = false;
};

const Entry* find(const Entries& entries, std::uint16_t tag);

// Text of a tag: the first string of an ASCII value as UTF-8 (invalid bytes
// replaced); empty when the tag is absent or not ASCII.
std::expected<std::string, std::string> text_of(const Reader& reader, const Entry* e);
// Number of a tag: the first component of a BYTE, SHORT, LONG or RATIONAL;
// none when the tag is absent, empty or of another type.
std::expected<std::optional<double>, std::string> number_of(const Reader& reader, const Entry* e);

// The orientation tag (0x0112, a SHORT) of IFD0 in an EXIF block, with or
// without its "Exif\0\0" prefix; none when the block holds no such tag or is
// damaged.
std::optional<std::uint16_t> orientation(std::span<const unsigned char> block);

}  // namespace ifd
