#include "commands.hpp"

namespace commands {

std::vector<Command> update_commands() { return {}; }

}  // namespace commands
