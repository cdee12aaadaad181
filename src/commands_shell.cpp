#include "commands.hpp"

namespace commands {

std::vector<Command> shell_commands() { return {}; }

}  // namespace commands
