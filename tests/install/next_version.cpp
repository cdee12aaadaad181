// The version of the installed-update test's "next release": linked before
// the core into a copy of the headless program, this definition is taken in
// place of the core's own (src/base/version.cpp), so the program it makes
// reports the next version everywhere.
#include "base/version.hpp"

namespace base {

std::string_view program_version() { return KAVRO_NEXT_VERSION; }

}  // namespace base
