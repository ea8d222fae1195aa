// dump_verify: explains a dump file byte for byte by the data server's deterministic source, for
// files whose length is not known in advance (a killed dumper, a lost server, a long run).
//
//   dump_verify FILE SEED CHANNEL RATE WAVEFORM text|binary
//   dump_verify --list LIST SEED RATE WAVEFORM text|binary
//
// The second form checks many files in one go: LIST holds one "CHANNEL FILE" a line, and each
// gets a line "CHANNEL samples N runs R tail T longest L", or "CHANNEL unexplained ...".
//
// The file must be one or more runs of the channel's samples, each from index 0 on (a stop, a
// new announcement or a new connection starts the source again), in the given form, optionally
// followed by a partial tail: the first bytes of the next sample's encoding, as a killed process
// leaves it. Prints "samples N runs R tail T longest L" and exits 0 when every byte is explained;
// otherwise says where the first unexplained byte lies and exits 1.
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/wine/support/SourceDump.h"

namespace {

struct Walk {
  unsigned long long nSamples = 0;
  unsigned long long nRuns = 0;
  unsigned long long nLongestRun = 0;
  size_t nTail = 0;
  size_t nUnexplainedAt = std::string::npos;
};

using sourcedump::SampleEncoding;

bool StartsWith(const std::string& bytes, size_t at, const std::string& prefix) {
  return bytes.compare(at, prefix.size(), prefix) == 0;
}

Walk Explain(const std::string& bytes, const protocol::SignalParams& params, bool bText) {
  Walk walk;
  const std::string first = SampleEncoding(params, 0, bText);
  uint64_t index = 0;
  unsigned long long nRun = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    const std::string next = SampleEncoding(params, index, bText);
    if (index > 0 && !StartsWith(bytes, at, next) && StartsWith(bytes, at, first)) {
      index = 0;  // the source started again
      nRun = 0;
      continue;
    }
    if (StartsWith(bytes, at, next)) {
      if (index == 0) ++walk.nRuns;
      at += next.size();
      ++index;
      ++walk.nSamples;
      if (++nRun > walk.nLongestRun) walk.nLongestRun = nRun;
      continue;
    }
    const size_t nLeft = bytes.size() - at;
    if (nLeft < next.size() && next.compare(0, nLeft, bytes, at, nLeft) == 0) {
      walk.nTail = nLeft;
    } else if (nLeft < first.size() && first.compare(0, nLeft, bytes, at, nLeft) == 0) {
      walk.nTail = nLeft;
    } else {
      walk.nUnexplainedAt = at;
    }
    break;
  }
  return walk;
}

// Prints the walk of one file; false when a byte is left unexplained or the file cannot be read.
bool Check(const char* pszPath, const protocol::SignalParams& params, bool bText,
           const char* pszPrefix) {
  std::string bytes;
  if (!sourcedump::ReadWholeFile(pszPath, bytes)) {
    std::printf("%scannot open %s\n", pszPrefix, pszPath);
    return false;
  }
  const Walk walk = Explain(bytes, params, bText);
  if (walk.nUnexplainedAt != std::string::npos) {
    std::printf("%sunexplained %s: %zu bytes, unexplained from byte %zu\n", pszPrefix, pszPath,
                bytes.size(), walk.nUnexplainedAt);
    return false;
  }
  std::printf("%ssamples %llu runs %llu tail %zu longest %llu\n", pszPrefix, walk.nSamples,
              walk.nRuns, walk.nTail, walk.nLongestRun);
  return true;
}

int CheckList(char** argv) {
  std::string list;
  if (!sourcedump::ReadWholeFile(argv[2], list)) {
    std::fprintf(stderr, "dump_verify: cannot open %s\n", argv[2]);
    return 2;
  }
  const bool bText = std::strcmp(argv[6], "text") == 0;
  bool bAll = true;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string channel = line.substr(0, space);
    char* source[] = {argv[3], &channel[0], argv[4], argv[5]};
    protocol::SignalParams params;
    if (!sourcedump::ParseSource(source, params)) return 2;
    bAll = Check(line.c_str() + space + 1, params, bText, (channel + " ").c_str()) && bAll;
  }
  return bAll ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--list") == 0) return CheckList(argv);
  if (argc != 7) {
    std::fprintf(
        stderr,
        "usage: dump_verify FILE SEED CHANNEL RATE WAVEFORM text|binary | --list LIST SEED "
        "RATE WAVEFORM text|binary\n");
    return 2;
  }
  protocol::SignalParams params;
  if (!sourcedump::ParseSource(argv + 2, params)) return 2;
  const bool bText = std::strcmp(argv[6], "text") == 0;

  std::string bytes;
  if (!sourcedump::ReadWholeFile(argv[1], bytes)) {
    std::fprintf(stderr, "dump_verify: cannot open %s\n", argv[1]);
    return 1;
  }
  const Walk walk = Explain(bytes, params, bText);
  std::printf("samples %llu runs %llu tail %zu longest %llu\n", walk.nSamples, walk.nRuns,
              walk.nTail, walk.nLongestRun);
  if (walk.nUnexplainedAt == std::string::npos) return 0;
  std::fprintf(stderr, "dump_verify: %s: %zu bytes, unexplained from byte %zu\n", argv[1],
               bytes.size(), walk.nUnexplainedAt);
  return 1;
}
