/*
 * Splits a scenario text into lines and turns each into a Command through ParseCommand, stopping
 * at the first line that fails. LoadScenario reads the whole file first and puts its path before
 * the parser's message.
 */
#include "server/Scenario.h"

#include <fstream>
#include <sstream>

namespace server {

bool ParseScenario(std::string_view text, std::vector<Command>& steps, std::string& error) {
  // Earlier contents are discarded even when parsing fails; the steps parsed before a failing line
  // then stay in the vector.
  steps.clear();
  size_t lineNumber = 0;
  size_t pos = 0;
  // With <=, the piece after a final newline, and an empty text, still pass through once as an
  // empty line.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    ++lineNumber;
    pos = end + 1;
    Command command;
    std::string why;
    switch (ParseCommand(line, command, why)) {
      case ParseResult::Blank:
        continue;
      case ParseResult::Error:
        error = "line " + std::to_string(lineNumber) + ": " + why;
        return false;
      case ParseResult::Command:
        if (command.kind == Command::Kind::Help) {
          error = "line " + std::to_string(lineNumber) + ": help is a console command";
          return false;
        }
        steps.push_back(std::move(command));
    }
  }
  return true;
}

bool LoadScenario(const std::string& path, std::vector<Command>& steps, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!ParseScenario(text.str(), steps, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace server
