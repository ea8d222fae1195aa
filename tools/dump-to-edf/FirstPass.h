// FirstPass.h: the first pass over the dump files: each file's form, its faults before anything
// is written, its length and range (the header needs both).
#pragma once

#include <cstddef>
#include <vector>

#include "tools/dump-to-edf/ExportChannel.h"

namespace dump2edf {

// Maps the file and refuses raw doubles too many for the header by their size alone, before
// they are read.
void Open(Channel& c, std::size_t& populateBudget);

// The files are scanned side by side, a thread each up to the number of processors; what the
// scans found is judged afterwards, in id order, so that the same recording always gives the same
// message.
void ScanAll(std::vector<Channel>& channels, unsigned long long total,
             const ProgressReport& progress);

// Takes the form the scan found, or refuses the file with what it found.
void Judge(Channel& c);

// The file's first sample (of a file judged to hold one).
double FirstSample(const Channel& c);

}  // namespace dump2edf
