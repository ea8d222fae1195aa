// KillChild.h: what the flush test and its child program, flush_child.exe, agree on.
//
// The child runs the real dialog with the fake component, writes kKillChildSamples samples to
// channel 3 as text and to channel 4 as binary in the directory given as its first argument, sets
// the event named by its second argument, and then idles until it is killed.
#pragma once

#include <string>
#include <vector>

inline std::vector<double> KillChildSamples() {
  std::vector<double> samples(500);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.001 * static_cast<double>(i) - 0.2;
  return samples;
}

constexpr const char* kKillChildTextFile = ",3-Kill-100.0-.txt";
constexpr const char* kKillChildBinaryFile = ",4-Kill-100.0-.txt";
