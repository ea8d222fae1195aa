// dump_verify: explains a dump file byte for byte by the data server's deterministic source, for
// files whose length is not known in advance (a killed dumper, a lost server, a long run).
//
//   dump_verify FILE SEED CHANNEL RATE WAVEFORM text|binary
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: dump_verify FILE SEED CHANNEL RATE WAVEFORM text|binary\n");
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
