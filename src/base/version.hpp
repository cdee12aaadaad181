// The application's version text (the one in CMakeLists.txt).
#pragma once
#include <string_view>

namespace base {

// Defined alone in its own file, so that a program linked with another
// definition before the core (the installed-update test's next version)
// reports that one everywhere.
std::string_view program_version();

}  // namespace base
