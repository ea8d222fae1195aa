// Writing.h: the second pass: the samples converted record by record and written through the
// writer into a temporary output that no failure or signal leaves behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/dump-to-edf/ExportChannel.h"
#include "tools/dump-to-edf/Header.h"

namespace dump2edf {

// Turns SIGBUS, raised when a mapped file is cut shorter while it is read, into a report of bad
// input while it lives.
class ShrinkGuard {
 public:
  ShrinkGuard();
  ~ShrinkGuard();
  ShrinkGuard(const ShrinkGuard&) = delete;
  ShrinkGuard& operator=(const ShrinkGuard&) = delete;

 private:
  void (*previous_)(int);
};

// The temporary output, OUTPUT.tmp-PID, removed on every failure and on the signals that end the
// program, unless kept.
class TempOutput {
 public:
  explicit TempOutput(const std::string& output);
  ~TempOutput();
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  const std::string& path() const { return path_; }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Writes the whole file at path: the header, every record's samples, the annotations. done
// counts the input bytes converted, of total, for progress.
void WriteFile(const std::string& path, std::vector<Channel>& channels, const ExportOptions& o,
               const StartTime& start, std::int64_t seconds, std::int64_t records,
               const std::vector<Annotation>& annotations, unsigned long long& done,
               unsigned long long total, const ProgressReport& progress);

}  // namespace dump2edf
