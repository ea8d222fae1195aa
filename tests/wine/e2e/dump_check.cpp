// dump_check: checks one dump file byte for byte against the data server's deterministic source.
//
//   dump_check FILE SEED CHANNEL RATE WAVEFORM FORM:COUNT [FORM:COUNT ...]
//
// FORM is text or binary; the file must hold the channel's samples from index 0 on, the first
// COUNT of them in the first form, the next COUNT in the second form, and so on, and nothing else.
// The expected text form is literal: "%e" with two exponent digits and CR LF.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/wine/support/SourceDump.h"

namespace {

std::string Expected(const protocol::SignalParams& params, int argc, char** argv, int first) {
  std::string expected;
  uint64_t index = 0;
  for (int i = first; i < argc; ++i) {
    const char* colon = std::strchr(argv[i], ':');
    if (!colon) return std::string();
    const bool text = std::strncmp(argv[i], "text:", 5) == 0;
    const uint64_t count = std::strtoull(colon + 1, nullptr, 10);
    for (uint64_t n = 0; n < count; ++n, ++index)
      expected += sourcedump::SampleEncoding(params, index, text);
  }
  return expected;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: dump_check FILE SEED CHANNEL RATE WAVEFORM FORM:COUNT...\n");
    return 2;
  }
  protocol::SignalParams params;
  if (!sourcedump::ParseSource(argv + 2, params)) return 2;

  std::string actual;
  if (!sourcedump::ReadWholeFile(argv[1], actual)) {
    std::fprintf(stderr, "dump_check: cannot open %s\n", argv[1]);
    return 1;
  }
  const std::string expected = Expected(params, argc, argv, 6);
  if (actual == expected) {
    std::printf("%s: %zu bytes as expected\n", argv[1], actual.size());
    return 0;
  }
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  std::fprintf(stderr, "dump_check: %s: %zu bytes, expected %zu; first difference at byte %zu\n",
               argv[1], actual.size(), expected.size(), at);
  return 1;
}
