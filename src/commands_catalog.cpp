#include "commands.hpp"

namespace commands {

std::vector<Command> catalog_commands() { return {}; }

}  // namespace commands
