// ReplaySource.h: recorded files (EDF, EDF+, BDF, GDF, BrainVision and the other formats of
// libbiosig) as a Recording for the server to play back. Native builds only: the Windows build
// has no libbiosig.
#pragma once

#include <memory>
#include <string>

#include "server/ReplaySchedule.h"

namespace server {

// Opens the file and checks that it can be read to its end; logs one line per signal. Null with
// `error` set for a missing file, a file that is not a recording and a truncated one.
std::unique_ptr<Recording> OpenRecording(const std::string& path, std::string& error);

}  // namespace server
