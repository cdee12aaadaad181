#include "base/memory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

TEST(Tunables, HugePagesJoinWhatIsThere) {
  struct Case {
    const char* now;
    std::optional<std::string> wanted;
  };
  const Case cases[] = {
      {nullptr, "glibc.malloc.hugetlb=1"},
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", std::nullopt},  // the user's choice stands
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", std::nullopt},
      {"x.glibc.malloc.hugetlb=0", "x.glibc.malloc.hugetlb=0:glibc.malloc.hugetlb=1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::tunables_with_huge_pages(c.now), c.wanted) << (c.now ? c.now : "(unset)");
}

// Asking sets the variable for the next start; that start puts it back, unset
// or with its value, and only once.
TEST(Tunables, AskedThenRestored) {
  const char* saved = std::getenv(base::kTunablesVariable);
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const char* before : {static_cast<const char*>(nullptr), "glibc.malloc.arena_max=2"}) {
    if (before) ::setenv(base::kTunablesVariable, before, 1);
    else ::unsetenv(base::kTunablesVariable);
    EXPECT_FALSE(base::restore_tunables());
    ASSERT_TRUE(base::ask_for_huge_pages());
    EXPECT_EQ(std::string(std::getenv(base::kTunablesVariable)), *base::tunables_with_huge_pages(before));
    EXPECT_FALSE(base::ask_for_huge_pages());  // already there
    EXPECT_TRUE(base::restore_tunables());
    const char* now = std::getenv(base::kTunablesVariable);
    if (before) EXPECT_STREQ(now, before);
    else EXPECT_EQ(now, nullptr);
    EXPECT_FALSE(base::restore_tunables());
  }
  if (keep) ::setenv(base::kTunablesVariable, keep->c_str(), 1);
  else ::unsetenv(base::kTunablesVariable);
}

}  // namespace
