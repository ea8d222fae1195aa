// dump-to-edf: turns one recording's dump files into one BDF+ (or EDF+) file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/dump-to-edf/EdfLayout.h"
#include "tools/dump-to-edf/Export.h"

using namespace dump2edf;

namespace {

const char kUsage[] =
    "usage: dump-to-edf [OPTIONS] DIRECTORY [STAMP]\n"
    "       dump-to-edf [OPTIONS] --files FILE...\n"
    "Writes the dump files of one recording (the one of STAMP, YYYYMMDD_HHMMSS, or the newest in\n"
    "DIRECTORY; or the FILEs given) into one BDF+ file, one signal per channel in id order.\n"
    "The session record beside them (session-STAMP.jsonl), when there is one, places each\n"
    "channel at its first sample's time and gives the events, units and exact rates.\n"
    "  --edf                 16-bit EDF+ instead of 24-bit BDF+\n"
    "  -o, --output FILE     the output file (default: DIRECTORY/recording-STAMP.bdf or .edf)\n"
    "  --force               replace an existing output file\n"
    "  --rate ID=RATE        the exact rate of channel ID: 256, 0.5, 33.33 or a fraction 100/3\n"
    "                        (over the session record's)\n"
    "  --range [ID=]MIN:MAX  the physical range, in the samples' unit, instead of the data's\n"
    "  --unit [ID=]UNIT      the samples' unit, over the session record's (default V; volts are\n"
    "                        written as V, mV or uV); 1 to 8 characters of ASCII, uV for µV\n"
    "  -q, --quiet           no progress line\n"
    "Exit status: 0 done, 1 directory, file or recording not found, 2 bad command line,\n"
    "3 a dump file that cannot be converted, 4 the output cannot be written.\n";

// Being noreturn, this ends the run from anywhere in the parsing, so callers go straight on to use
// a value they have just checked, such as *rate after !rate.
[[noreturn]] void Usage(const std::string& message) {
  std::cerr << "dump-to-edf: " << message << "\n" << kUsage;
  std::exit(kExitUsage);
}

// "ID=REST" as (id, REST); id -1 when there is no "ID=".
std::pair<int, std::string> SplitId(const std::string& arg, bool idRequired, const char* option) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) {
    if (idRequired) Usage(std::string(option) + " needs ID=VALUE");
    return {-1, arg};
  }
  // With "3=0.5", eq is 1 and strtol stops at offset 1, giving id 3 and the rest "0.5". Something
  // like "3x=1" stops before the equals sign and is refused. "=5" needs its own test: with no
  // digits strtol leaves end at the start, which is just where eq points, and the id would pass as
  // 0.
  char* end = nullptr;
  const long id = std::strtol(arg.c_str(), &end, 10);
  if (eq == 0 || end != arg.c_str() + eq || id < 0 || id > 99) {
    Usage(std::string(option) + " " + arg + ": the id must be 0 to 99");
  }
  return {int(id), arg.substr(eq + 1)};
}

std::pair<double, double> ParseRange(const std::string& text) {
  // The colon that separates the limits: the first one after a possible leading sign.
  const size_t colon = text.find(':', 1);
  char* end = nullptr;
  const std::string loText = text.substr(0, colon);
  const double lo = std::strtod(loText.c_str(), &end);
  // This has to be settled before the second strtod below reuses end. Without a colon loText is
  // the whole text, so "5" parses as a number and only the npos test refuses it.
  const bool loOk = colon != std::string::npos && !loText.empty() && *end == '\0';
  const std::string hiText = colon == std::string::npos ? "" : text.substr(colon + 1);
  const double hi = std::strtod(hiText.c_str(), &end);
  // An empty upper limit is tested by itself because strtod then leaves end on the terminator, as
  // after a good number. The negated comparison also refuses NaN, which lo >= hi would let
  // through.
  if (!loOk || hiText.empty() || *end != '\0' || !(lo < hi)) {
    Usage("--range " + text + ": give MIN:MAX with MIN below MAX");
  }
  return {lo, hi};
}

// Rewrites one terminal line through a leading carriage return. The time of the last print is kept
// in the object, so every report must reach the same instance for the 200 ms spacing to work.
class ProgressLine {
 public:
  void operator()(unsigned long long done, unsigned long long total) {
    const auto now = std::chrono::steady_clock::now();
    // A finished report skips the time limit, so the last state is shown however soon it follows
    // the one before.
    const bool finished = done >= total;
    if (!finished && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    // A total of 0 counts as complete, which also avoids dividing by zero.
    const unsigned percent = total ? unsigned(done * 100 / total) : 100;
    std::fprintf(stderr, "\rdump-to-edf: %3u%% (%llu of %llu MB read)", percent, done >> 20,
                 total >> 20);
    if (finished) std::fputc('\n', stderr);
    std::fflush(stderr);
  }

 private:
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

int main(int argc, char** argv) {
  ExportOptions o;
  bool quiet = false, filesMode = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Taking a value moves i past it, so the loop never sees it as an option; "--range -1:1" works
    // although the value begins with a dash.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    // Tested first, so once --files is seen each later argument is a file name, even one like
    // "--edf". Options must therefore come before it.
    if (filesMode) {
      o.files.emplace_back(arg);
    } else if (arg == "--edf") {
      o.edf = true;
    } else if (arg == "-o" || arg == "--output") {
      o.output = value();
    } else if (arg == "--force") {
      o.force = true;
    } else if (arg == "-q" || arg == "--quiet") {
      quiet = true;
    } else if (arg == "--rate") {
      auto [id, text] = SplitId(value(), true, "--rate");
      const auto rate = ParseExactRate(text);
      if (!rate) Usage("--rate " + std::to_string(id) + "=" + text + ": not a positive rate");
      o.rates[id] = *rate;
    } else if (arg == "--range") {
      auto [id, text] = SplitId(value(), false, "--range");
      // An id of -1 means no "ID=" was given: the range goes to the general setting and not to one
      // channel's entry. Repeating the option for the same target replaces the earlier value.
      if (id < 0) {
        o.range = ParseRange(text);
      } else {
        o.ranges[id] = ParseRange(text);
      }
    } else if (arg == "--unit") {
      auto [id, text] = SplitId(value(), false, "--unit");
      const auto unit = HeaderUnit(text);
      if (!unit) {
        Usage("--unit " + text +
              ": the header holds a unit of 1 to 8 characters of printable ASCII (µ is written u, "
              "° deg, Ω Ohm)");
      }
      if (id < 0) {
        o.unit = *unit;
      } else {
        o.units[id] = *unit;
      }
    } else if (arg == "--files") {
      filesMode = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return kExitOk;
    } else if (!arg.empty() && arg[0] == '-') {
      Usage("unknown option " + std::string(arg));
    } else {
      positional.emplace_back(arg);
    }
  }
  if (filesMode) {
    if (!positional.empty()) Usage("give either DIRECTORY [STAMP] or --files FILE...");
    if (o.files.empty()) Usage("--files needs at least one file");
  } else {
    if (positional.empty() || positional.size() > 2) Usage("give DIRECTORY and at most one STAMP");
    o.directory = positional[0];
    if (positional.size() == 2) {
      if (!IsConnectStamp(positional[1])) {
        Usage("the stamp " + positional[1] + " is not a date and time YYYYMMDD_HHMMSS");
      }
      o.stamp = positional[1];
    }
  }

  ProgressLine line;
  ProgressReport progress;
  // Passed by reference so that line keeps its own last print time; line must outlive the Export
  // call. Otherwise progress stays empty, which the code tests before calling it.
  if (!quiet && isatty(STDERR_FILENO)) progress = std::ref(line);
  // Notes wait until the progress line is finished.
  std::ostringstream notes;
  try {
    const std::string written = Export(o, notes, progress);
    // Notes go to stderr and the result of Export alone to stdout, so a script can capture it.
    std::cerr << notes.str();
    std::cout << written << "\n";
    return kExitOk;
  } catch (const Failure& f) {
    // Ends a progress line that may have been left unfinished, so the notes and the message start
    // on a line of their own.
    if (progress) std::cerr << "\n";
    std::cerr << notes.str() << "dump-to-edf: " << f.message << "\n";
    return f.status;
  }
}
