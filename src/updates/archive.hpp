// The checks of a downloaded update archive: its bundle metadata, its program
// and the running system.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace updates {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxBundleInfo = 262'144;   // 256 KiB
inline constexpr std::size_t kMaxMember = 67'108'864;    // 64 MiB
inline constexpr std::size_t kMaxArchive = 134'217'728;  // 128 MiB, the download cap

// Where the bundle's members lie and how the running system is judged.
struct BundleProfile {
  const char* name;
  const char* bundle_folder;  // the archive's top folder: the bundle
  const char* info_member;
  const char* executable_member;
  // Programs the executable starts in its place, each judged as it is
  // (null-terminated; null for none).
  const char* const* program_members;
  // The bundle metadata as the profile keys `validate_profile_info` reads
  // ("KavroDistribution", "CFBundleIdentifier", ...); an error when it does not read.
  std::expected<base::Json, std::string> (*profile_info)(std::string_view bytes);
  bool (*executable_test)(std::string_view bytes);
  // The running system's version text; error "UPDATE_OS_INVALID".
  std::expected<std::string, std::string> (*system_version)();
};
// The installed bundle's own layout (shipped): "kavro-sorvin/bundle.json",
// "kavro-sorvin/kavro-sorvin" and the two programs it becomes,
// "kavro-sorvin/kavro-sorvin-window" and "kavro-sorvin/kavro-sorvin-headless",
// ELF x86-64, the C library version.
extern const BundleProfile LINUX_PROFILE;

// A bundle.json ({"identifier", "version", "distribution",
// "minimumSystemVersion", "minimumCatalogReader", ...}) as the profile keys;
// each value is carried as written, so `validate_profile_info` judges its kind.
std::expected<base::Json, std::string> bundle_json_info(std::string_view bytes);

// An ELF header of a 64-bit little-endian x86-64 object.
bool native_elf_architecture(std::string_view bytes);

// One member of a tar archive (any compression tar reads), by "/usr/bin/tar";
// the bundle metadata (a path ending "bundle.json") is capped at
// kMaxBundleInfo, other members at kMaxMember.
// Errors "UPDATE_ARCHIVE_INVALID", "UPDATE_ARCHIVE_TOO_LARGE".
std::expected<std::string, std::string> member(const fs::path& archive, const std::string& member_path);
base::Status validate_profile_info(const base::Json& profile, const std::string& requested,
                                   const std::string& running, bool executable_ok);
base::Status validate_archive(std::string_view bytes, const std::string& requested,
                              const BundleProfile& profile = LINUX_PROFILE);

}  // namespace updates
