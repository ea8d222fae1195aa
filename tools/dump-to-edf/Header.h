// Header.h: what the output's header states: each channel's label, range and unit, the record
// length, the start, and the annotations; and the check that the writer stated the limits the
// samples were scaled with.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/dump-to-edf/ExportChannel.h"

namespace dump2edf {

// The channel's name as a label of printable ASCII of at most 16 characters; a note says what
// was replaced or cut.
std::string Label(Channel& c, std::ostream& notes);

// The scaling of the channel's samples: the given range, or the scanned one.
void ChooseChannelScaling(Channel& c, const ExportOptions& o, int bits);

struct Annotation {
  long long onset;  // in units of 100 microseconds
  std::string text;
};

// The recording's start, and the end of each channel that stops before the last data record.
std::vector<Annotation> Annotations(const std::vector<Channel>& channels, const std::string& stamp,
                                    std::int64_t records);

// Fails with the writer's refusal of what.
void EdfCall(int result, const char* what);

// States every signal, the record length, the start and the annotation signals in the header of
// the file open for writing as handle.
void SetHeader(int handle, const std::vector<Channel>& channels, const std::string& stamp,
               std::int64_t seconds, std::int64_t records, std::size_t annotations);

// The header as written must state the limits the samples were scaled with.
void CheckWrittenLimits(const std::string& path, const std::vector<Channel>& channels);

}  // namespace dump2edf
