// SourceDump.h: what the data server's deterministic source makes a dump file hold, for the
// tools that check dump files byte for byte (header only; they link protocol and dumper_logic).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "dialog/logic/SampleText.h"
#include "protocol/SyntheticSignal.h"

namespace sourcedump {

// The source of one channel from four arguments: SEED CHANNEL RATE WAVEFORM.
inline bool ParseSource(char* const* argv, protocol::SignalParams& params) {
  params.seed = std::strtoull(argv[0], nullptr, 10);
  params.channel = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  params.sampleRate = std::strtod(argv[2], nullptr);
  return protocol::ParseWaveform(argv[3], params.waveform);
}

// The bytes of sample index in a dump file of the text or the binary form.
inline std::string SampleEncoding(const protocol::SignalParams& params, uint64_t index,
                                  bool bText) {
  const double sample = protocol::SyntheticSample(params, index);
  if (!bText) return std::string(reinterpret_cast<const char*>(&sample), sizeof sample);
  char line[dumper::kMaxSampleLineChars];
  return std::string(line, dumper::FormatSampleLine(line, sample));
}

inline bool ReadWholeFile(const char* pszPath, std::string& bytes) {
  std::ifstream in(pszPath, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace sourcedump
