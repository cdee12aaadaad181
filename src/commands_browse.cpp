#include "commands.hpp"

namespace commands {

std::vector<Command> browse_commands() { return {}; }

}  // namespace commands
