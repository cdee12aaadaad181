/*
 * Carries an allocator setting across a program restart by way of the environment, which the new
 * program inherits. The asking side stores the old value and a marker; the restarted side uses
 * them to undo the change.
 */
#include "base/memory.hpp"

#include <cstdlib>
#include <string_view>

namespace base {

namespace {
// Set by ask_for_huge_pages: "1", and the value before when there was one.
constexpr const char* kAsked = "KAVRO_TUNABLES_ASKED";
// Absent when the variable was unset, which differs from set but empty.
constexpr const char* kBefore = "KAVRO_TUNABLES_BEFORE";
}  // namespace

std::optional<std::string> tunables_with_huge_pages(const char* current) {
  constexpr std::string_view name = "glibc.malloc.hugetlb=";
  std::string_view now = current ? current : "";
  // Entries are separated by colons.
  for (std::size_t at = 0; at <= now.size();) {
    std::size_t end = now.find(':', at);
    if (end == std::string_view::npos) end = now.size();
    // Matches at the start of an entry only, whatever value follows the name.
    if (now.substr(at, end - at).starts_with(name)) return std::nullopt;
    at = end + 1;
  }
  if (now.empty()) return std::string(kHugePagesTunable);
  return std::string(now) + ":" + kHugePagesTunable;
}

bool ask_for_huge_pages() {
  const char* current = std::getenv(kTunablesVariable);
  auto wanted = tunables_with_huge_pages(current);
  if (!wanted) return false;
  // Saved before the variable is overwritten, while `current` still points at the old value.
  if (current) ::setenv(kBefore, current, 1);
  else ::unsetenv(kBefore);
  ::setenv(kAsked, "1", 1);
  ::setenv(kTunablesVariable, wanted->c_str(), 1);
  return true;
}

bool restore_tunables() {
  // The marker is removed below, so a second call does nothing.
  if (!std::getenv(kAsked)) return false;
  if (const char* before = std::getenv(kBefore)) ::setenv(kTunablesVariable, before, 1);
  else ::unsetenv(kTunablesVariable);
  ::unsetenv(kBefore);
  ::unsetenv(kAsked);
  return true;
}

}  // namespace base
