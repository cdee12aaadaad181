#include "base/version.hpp"

namespace base {

std::string_view program_version() { return KAVRO_VERSION; }

}  // namespace base
