#include "commands.hpp"

namespace commands {

std::vector<Command> metadata_commands() { return {}; }

}  // namespace commands
