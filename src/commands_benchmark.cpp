#include "commands.hpp"

namespace commands {

std::vector<Command> benchmark_commands() { return {}; }

}  // namespace commands
