/*
 * Turns one line of text into a Command in three steps: the line is split into words, the first
 * word picks a row of a syntax table that fixes how many arguments may follow, and the arguments
 * are then read according to the command's kind. A step that fails fills the error text and stops
 * the rest, so the message names the first problem found. Nothing is kept between calls.
 */
#include "server/Command.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "protocol/NameRules.h"
#include "protocol/Protocol.h"

namespace server {
namespace {

// Splits a line into words; a word in double quotes may hold spaces and \" \\ escapes.
bool SplitWords(std::string_view line, std::vector<std::string>& words, std::string& error) {
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n') {
      ++i;
      continue;
    }
    std::string word;
    // A quote opens a quoted word only where a word starts: ab"c d" gives the two words ab"c and
    // d". An empty pair of quotes yields an empty word, which still counts as an argument.
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash before any other character stays in the word as it is, so "C:\data" keeps
        // its backslash.
        if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) c = line[i++];
        word += c;
      }
      if (!closed) {
        error = "unterminated quoted name";
        return false;
      }
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
             line[i] != '\n')
        word += line[i++];
    }
    words.push_back(std::move(word));
  }
  return true;
}

bool ParseInt32(const std::string& text, int32_t& out) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would reject a good number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // *end is not NUL when something follows the digits, as in 12x. 2147483648 fits a long long and
  // is caught only by the range test.
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  out = int32_t(v);
  return true;
}

bool ParseUint32(const std::string& text, uint32_t& out) {
  // strtoull takes a minus sign and wraps the value round: -18446744073709551615 would come out as
  // 1 and pass the range test.
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno || *end || v > UINT32_MAX) return false;
  out = uint32_t(v);
  return true;
}

bool ParseRate(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // isfinite refuses inf and nan, which strtod reads as numbers, and also 1e999, which overflows
  // to infinity; errno is therefore not needed here.
  if (*end || !std::isfinite(v) || v <= 0) return false;
  out = v;
  return true;
}

bool IsValidName(const std::string& name) {
  // The limit counts bytes, not characters, and an empty name passes.
  return name.size() <= protocol::kMaxNameLength && name.find('\0') == std::string::npos;
}

struct Syntax {
  const char* word;
  Command::Kind kind;
  size_t minArgs, maxArgs;
};

// The bounds count the words after the command word. ParseArguments indexes its words without
// testing their number, so a row must not allow fewer than its kind reads.
const Syntax kSyntax[] = {
    {"play", Command::Kind::Play, 0, 0},     {"pause", Command::Kind::Pause, 0, 0},
    {"stop", Command::Kind::Stop, 0, 0},     {"add", Command::Kind::Add, 3, 4},
    {"remove", Command::Kind::Remove, 1, 1}, {"rename", Command::Kind::Rename, 2, 2},
    {"rate", Command::Kind::Rate, 2, 2},     {"burst", Command::Kind::Burst, 1, 1},
    {"drop", Command::Kind::Drop, 0, 0},     {"event", Command::Kind::Event, 1, 2},
    {"sleep", Command::Kind::Sleep, 1, 1},   {"wait-clients", Command::Kind::WaitClients, 1, 1},
    {"list", Command::Kind::List, 0, 0},     {"help", Command::Kind::Help, 0, 0},
    {"quit", Command::Kind::Quit, 0, 0},
};

// Reads the arguments of a command whose word and count are already checked.
bool ParseArguments(const std::vector<std::string>& w, Command& out, std::string& error) {
  using K = Command::Kind;
  const K k = out.kind;
  if (k == K::Add || k == K::Remove || k == K::Rename || k == K::Rate) {
    if (!ParseInt32(w[1], out.channelId)) return error = "bad channel id: " + w[1], false;
  }
  if (k == K::Add || k == K::Rename) {
    out.name = w[2];
    if (!IsValidName(out.name)) return error = "name longer than 255 bytes or with NUL", false;
  }
  if (k == K::Add && !ParseRate(w[3], out.sampleRate))
    return error = "bad sample rate: " + w[3], false;
  if (k == K::Rate && !ParseRate(w[2], out.sampleRate))
    return error = "bad sample rate: " + w[2], false;
  // Five words mean the optional waveform was given (add ID NAME RATE WAVEFORM); with four, the
  // default of Command stays.
  if (k == K::Add && w.size() == 5 && !protocol::ParseWaveform(w[4], out.waveform))
    return error = "bad waveform (sine, noise, mixed): " + w[4], false;
  if (k == K::Event) {
    // event TEXT, or event ID TEXT for a channel.
    out.hasChannel = w.size() == 3;
    // Two unquoted words, as in event hello world, are taken as ID and TEXT, so hello fails here
    // and the message hints at the quotes.
    if (out.hasChannel && !ParseInt32(w[1], out.channelId))
      return error = "bad channel id: " + w[1] + " (quote a text of several words)", false;
    out.name = w.back();
    if (out.name.size() > protocol::kMaxEventTextLength)
      return error = "event text longer than 1024 bytes", false;
    if (!protocol::IsUtf8(out.name) || protocol::HasControlCharacter(out.name) ||
        out.name.find('\0') != std::string::npos)
      return error = "event text not UTF-8 or with a control character", false;
  }
  if (k == K::Burst || k == K::Sleep || k == K::WaitClients) {
    if (!ParseUint32(w[1], out.count)) return error = "bad number: " + w[1], false;
  }
  return true;
}

}  // namespace

ParseResult ParseCommand(std::string_view line, Command& out, std::string& error) {
  std::vector<std::string> words;
  if (!SplitWords(line, words, error)) return ParseResult::Error;
  // An empty quoted first word may be indexed too: element 0 of an empty string is NUL, and the
  // word then ends as an unknown command.
  if (words.empty() || words[0][0] == '#') return ParseResult::Blank;
  // Clears what an earlier command left in a reused object, so optional fields start from their
  // defaults.
  out = Command{};
  for (const Syntax& s : kSyntax) {
    if (words[0] != s.word) continue;
    const size_t args = words.size() - 1;
    if (args < s.minArgs || args > s.maxArgs) {
      error = std::string("wrong number of arguments for ") + s.word;
      return ParseResult::Error;
    }
    out.kind = s.kind;
    // On Error, out may be partly filled; its fields count only when the result is Command.
    return ParseArguments(words, out, error) ? ParseResult::Command : ParseResult::Error;
  }
  error = "unknown command: " + words[0];
  return ParseResult::Error;
}

const char* CommandHelpText() {
  return "commands:\n"
         "  play | pause | stop\n"
         "  add ID NAME RATE [sine|noise|mixed]\n"
         "  remove ID\n"
         "  rename ID NAME\n"
         "  rate ID RATE\n"
         "  burst N        N blocks of every channel at once\n"
         "  drop           close every client connection\n"
         "  event [ID] TEXT  an event now (about channel ID)\n"
         "  list           show the channels and clients\n"
         "  quit\n"
         "NAME is a word or \"a quoted text\".\n";
}

}  // namespace server
