#include "commands.hpp"

namespace commands {

std::vector<Command> preview_commands() { return {}; }

}  // namespace commands
