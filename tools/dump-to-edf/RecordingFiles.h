// RecordingFiles.h: finding one recording's dump files, and checking their names and rates.
#pragma once

#include <string>
#include <vector>

#include "tools/dump-to-edf/ExportChannel.h"

namespace dump2edf {

// The dump files of the recording that the options choose, one channel each, with its name
// parsed; stamp is set to the recording's.
std::vector<Channel> FilesOfRecording(const ExportOptions& o, std::string& stamp);

// Sorts the channels by id, refuses two files for one id, and settles each channel's rate and
// unit.
void CheckChannels(std::vector<Channel>& channels, const ExportOptions& o);

}  // namespace dump2edf
