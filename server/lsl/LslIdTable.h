// LslIdTable.h: the channel ids of LSL streams. Each stream gets a run of consecutive ids, one per
// channel, kept for its key for the server's whole life: a stream that goes and comes back gets
// the same ids. The first streams get ids within 0 to 99, the ids that have dump files.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace server::lsl {

// The ids that have dump files.
constexpr int32_t kFileIds = 100;

class LslIdTable {
 public:
  // The first id of the run for a stream of `count` channels (1 to kMaxStreamChannels), now in
  // use. The key's earlier run when it is free and of the same size; else the lowest run free of
  // every run given before; else, within 0 to 99, the lowest run that only runs of streams no
  // longer in use hold (those are forgotten); else the lowest free run above every other.
  int32_t Assign(const std::string& key, int32_t count);
  // The stream given `first` is gone: its run is kept for its key, but may go to another stream.
  void Release(int32_t first);

 private:
  struct Run {
    int32_t first = 0;
    int32_t count = 0;
    bool inUse = false;
  };
  bool Overlaps(int32_t first, int32_t count, bool onlyInUse) const;
  int32_t LowestFree(int32_t from, int32_t count, bool onlyInUse) const;

  std::map<std::string, Run> runs_;
};

}  // namespace server::lsl
