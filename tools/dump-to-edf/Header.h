// Header.h: what the output's header states: each channel's label, range and unit, the record
// length, the start, and the annotations; and the check that the writer stated the limits the
// samples were scaled with.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/dump-to-edf/ExportChannel.h"
#include "tools/dump-to-edf/Timeline.h"

namespace dump2edf {

// The channel's name as a label of printable ASCII of at most 16 characters; a note says what
// was replaced or cut.
std::string Label(Channel& c, std::ostream& notes);

// The scaling of the channel's samples: the given range, or the scanned one.
void ChooseChannelScaling(Channel& c, const ExportOptions& o, int bits);

// The recording's start as the header states it.
struct StartTime {
  bool known = false;  // unknown: 1985-01-01 00:00:00, the format's own stand-in
  int year = 1985, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int subsecond = 0;  // in units of 100 ns, a multiple of 1000 (the writer's advice)
  bool hasSubsecond = false;
};

// The start that a connection stamp gives, to the second (an empty stamp: unknown).
StartTime StartOfStamp(const std::string& stamp);
// The local time of a clock's time ns (since 1970, UTC) at an offset from UTC, to 100 µs.
StartTime StartOfClock(std::int64_t ns, int offsetMinutes);

// The recording's start; the end of each channel that stops before the last data record (the
// rest of it is its last sample repeated); and where the recording really ends when its last
// data record is padded.
std::vector<Annotation> Annotations(const std::vector<Channel>& channels, const StartTime& start,
                                    std::int64_t records, std::int64_t seconds);

// Fails with the writer's refusal of what.
void EdfCall(int result, const char* what);

// States every signal, the record length, the start and the annotation signals in the header of
// the file open for writing as handle.
void SetHeader(int handle, const std::vector<Channel>& channels, const StartTime& start,
               std::int64_t seconds, std::int64_t records, std::size_t annotations);

// The header as written must state the limits the samples were scaled with.
void CheckWrittenLimits(const std::string& path, const std::vector<Channel>& channels);

}  // namespace dump2edf
