// Where transfers keep their bookkeeping when the data folder takes nothing:
// the user went on without a writable (or with a full) data folder, and
// copies and moves still have to keep their records somewhere.
#pragma once
#include <filesystem>
#include <optional>

namespace transfer {

namespace fs = std::filesystem;

// Set for the rest of the process (none: the host's data folder again).
void use_bookkeeping_folder(std::optional<fs::path> folder);
// The folder set, if any; runs keep "transfers" inside it instead.
std::optional<fs::path> bookkeeping_folder();

}  // namespace transfer
