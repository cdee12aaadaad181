// Test support: the real camera photos, shared between checkouts and not part
// of the repository.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>

namespace testing_support {

// The folder of the real camera photos (the build setting KAVRO_RAW_DIR).
std::filesystem::path raw_folder();

}  // namespace testing_support

// Declares `name` as the folder of the real camera photos, or ends the running
// test as skipped, naming the folder, when this machine does not have it. A
// photo missing from a folder that is there fails the test that wants it.
#define RAW_FOLDER_OR_SKIP(name)                                               \
  const std::filesystem::path name = ::testing_support::raw_folder();          \
  if (!std::filesystem::is_directory(name))                                    \
  GTEST_SKIP() << "no real camera photos at " << name << " (the build setting KAVRO_RAW_DIR)"
