// SHA-256 (lower-case hex) and UUID version 4 (lower case).
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for streaming files.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  std::string hex();  // finishes the digest

 private:
  void* ctx_;
};

// SHA-256 of a whole file read by path (regular files only);
// the error is the operating-system text.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& p);

std::string uuid_v4();
// True for the canonical 8-4-4-4-12 hexadecimal form (any letter case).
bool is_uuid(std::string_view text);

}  // namespace base
