// Export.h: turning one recording's dump files into one BDF+ (or EDF+) file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/dump-to-edf/DumpName.h"

namespace dump2edf {

// Exit statuses, one per kind of failure.
enum ExitStatus {
  kExitOk = 0,
  kExitNotFound = 1,  // no such directory or file, no recording with that stamp
  kExitUsage = 2,     // a bad command line
  kExitBadInput = 3,  // a dump file that cannot be converted: its name, form, content or rate
  kExitOutput = 4,    // the output cannot be written (or exists already)
};

struct Failure {
  ExitStatus status;
  std::string message;
};

struct ExportOptions {
  std::string directory;             // where the dump files are (unless files is given)
  std::optional<std::string> stamp;  // the recording; the newest when not given
  std::vector<std::string> files;    // an explicit list of one recording's dump files
  std::string output;                // the output file; empty for <directory>/recording-<stamp>.bdf
  bool edf = false;                  // 16-bit EDF+ rather than 24-bit BDF+
  bool force = false;                // replace an existing output file
  std::map<int, Rate> rates;         // exact rates by channel id
  std::optional<std::pair<double, double>> range;   // the physical range of every channel...
  std::map<int, std::pair<double, double>> ranges;  // ...or of one
  // The unit of every channel's samples, or of one; otherwise the session record's, or V. As the
  // header writes it (HeaderUnit).
  std::optional<std::string> unit;
  std::map<int, std::string> units;
};

// Progress of a long conversion: bytes done of bytes to do, both passes over the input counted.
using ProgressReport = std::function<void(unsigned long long done, unsigned long long total)>;

// Converts; notes (labels cut, samples clipped) go to notes. Returns the path written, or throws
// Failure; on failure no output file is left behind.
std::string Export(const ExportOptions& options, std::ostream& notes,
                   const ProgressReport& progress);

}  // namespace dump2edf
