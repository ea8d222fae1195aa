#include "server/lsl/LslIdTable.h"

#include <algorithm>

namespace server::lsl {

bool LslIdTable::Overlaps(int32_t first, int32_t count, bool onlyInUse) const {
  for (const auto& entry : runs_) {
    const Run& r = entry.second;
    if ((r.inUse || !onlyInUse) && first < r.first + r.count && r.first < first + count)
      return true;
  }
  return false;
}

// The lowest first id from `from` on whose run overlaps no run (in use, or any).
int32_t LslIdTable::LowestFree(int32_t from, int32_t count, bool onlyInUse) const {
  int32_t first = from;
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& entry : runs_) {
      const Run& r = entry.second;
      if ((r.inUse || !onlyInUse) && first < r.first + r.count && r.first < first + count) {
        first = r.first + r.count;
        moved = true;
      }
    }
  }
  return first;
}

int32_t LslIdTable::Assign(const std::string& key, int32_t count) {
  // Two streams of one key at once (the same program twice, without source ids): the second
  // one's run is kept under a key of its own, `key` 0x01 `n`.
  std::string stored;
  for (int n = 1; stored.empty(); ++n) {
    const std::string candidate = n == 1 ? key : key + '\x01' + std::to_string(n);
    auto it = runs_.find(candidate);
    if (it != runs_.end() && it->second.inUse) continue;
    if (it != runs_.end() && it->second.count == count &&
        !Overlaps(it->second.first, count, true)) {
      it->second.inUse = true;
      return it->second.first;
    }
    stored = candidate;
  }
  int32_t first = LowestFree(0, count, false);
  if (first + count > kFileIds) {
    const int32_t reclaimed = LowestFree(0, count, true);
    if (reclaimed + count <= kFileIds) {
      first = reclaimed;
      // The streams that held these ids lose their claim to them.
      for (auto r = runs_.begin(); r != runs_.end();) {
        const bool overlaps = first < r->second.first + r->second.count &&
                              r->second.first < first + count && !r->second.inUse;
        r = overlaps ? runs_.erase(r) : std::next(r);
      }
    } else {
      first = LowestFree(kFileIds, count, false);
    }
  }
  runs_[stored] = {first, count, true};
  return first;
}

void LslIdTable::Release(int32_t first) {
  for (auto& entry : runs_)
    if (entry.second.inUse && entry.second.first == first) entry.second.inUse = false;
}

}  // namespace server::lsl
