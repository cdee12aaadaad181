// Versions: dotted system versions and the semantic versions of offers.
#pragma once
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

// Dotted unsigned 32-bit numbers; error "UPDATE_OS_INVALID".
std::expected<std::vector<std::uint32_t>, std::string> version(std::string_view text);
// Whether `a` is not newer than `b`, both cut or filled to three numbers.
bool not_newer(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// Semantic versions of offers ("1.2.0", "1.1.0-beta.3"); build metadata is ignored.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
std::optional<SemVer> parse_semver(std::string_view text);
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace updates
