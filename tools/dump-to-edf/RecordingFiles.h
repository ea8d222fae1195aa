// RecordingFiles.h: finding one recording's dump files, and checking their names and rates.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/dump-to-edf/ExportChannel.h"
#include "tools/dump-to-edf/SessionRecord.h"

namespace dump2edf {

// The dump files of the recording that the options choose, one channel each, with its name
// parsed; stamp is set to the recording's.
std::vector<Channel> FilesOfRecording(const ExportOptions& o, std::string& stamp);

// Sorts the channels by id, refuses two files for one id, and settles each channel's rate and
// unit: as given, else as the session record (when there is one) says, else as the name says.
void CheckChannels(std::vector<Channel>& channels, const ExportOptions& o,
                   const SessionRecord* record, std::ostream& notes);

// The directory of the recording's dump files.
std::string DirectoryOf(const ExportOptions& o, const std::vector<Channel>& channels);

}  // namespace dump2edf
