#include "support/raw_photos.hpp"

namespace testing_support {

std::filesystem::path raw_folder() { return KAVRO_RAW_DIR; }

}  // namespace testing_support
