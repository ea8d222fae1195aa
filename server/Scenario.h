// Scenario.h: a scenario file is a list of commands (Command.h), one per line, run in order from
// the server's start; `sleep MS` and `wait-clients N` time the steps. '#' starts a comment line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/Command.h"

namespace server {

// Parses a whole scenario. On failure returns false with "line N: what" in `error`.
bool ParseScenario(std::string_view text, std::vector<Command>& steps, std::string& error);

// Reads and parses a scenario file.
bool LoadScenario(const std::string& path, std::vector<Command>& steps, std::string& error);

}  // namespace server
