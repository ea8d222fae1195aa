// FromRecord.h: what the session record beside the dump files tells the export: each file's
// exact rate and unit, what its file holds that one signal cannot (a rate change, a switch of
// form), when its samples were taken, and the session's events.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/dump-to-edf/ExportChannel.h"
#include "tools/dump-to-edf/Header.h"
#include "tools/dump-to-edf/SessionRecord.h"
#include "tools/dump-to-edf/Timeline.h"

namespace dump2edf {

// The record of the recording's stamp in the directory of its dump files, when there is one;
// notes say which lines were passed over.
std::optional<SessionRecord> LoadSessionRecord(const std::string& directory,
                                               const std::string& stamp, std::ostream& notes);

// What the record says of the channel's dump file, or nullptr.
const RecordFile* RecordOf(const SessionRecord* record, const Channel& c);

// The exact rate of the file's samples by the record: the rate announced (or set by a rate
// change before the first sample), when it agrees with the file name's; nothing otherwise.
std::optional<Rate> RecordRate(const RecordFile& f, const DumpName& name, std::ostream& notes);

// The unit of the file's samples by the record, as the header writes it; nothing when the record
// gives none. Fails when it cannot be written.
std::optional<std::string> RecordUnit(const RecordFile& f, const DumpName& name,
                                      std::ostream& notes);

// Fails for what the file holds that one signal cannot: samples after a rate change or after a
// switch to the other form, naming the sample.
void CheckRecordedChanges(const Channel& c, const RecordFile& f);

// Every channel placed in time by the record's time points (with none, at the file's start), and
// the record's events; fills each channel's pieces and length.
struct Timing {
  StartTime start;
  std::vector<Annotation> annotations;
};
Timing PlaceChannels(std::vector<Channel>& channels, const SessionRecord& record,
                     std::ostream& notes);

}  // namespace dump2edf
