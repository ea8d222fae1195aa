// Temporaries.h: the per-thread wrappers that FromHandle hands out for handles nobody binds.
//
//   TemporaryMap<T, H, Attach, Detach>  one wrapper per handle; Clear gives every handle back
//                                       and frees the wrappers
//
// Internal to the class layer. A wrapper holds its handle only while it sits in the map; Clear
// (and the map's destructor at thread exit) detaches it before deleting it, so freeing a
// temporary never closes or deletes the handle.
#pragma once

#include <memory>
#include <unordered_map>

template <class T, class H, void (*Attach)(T&, H), void (*Detach)(T&)>
class TemporaryMap {
 public:
  TemporaryMap() = default;
  TemporaryMap(const TemporaryMap&) = delete;
  TemporaryMap& operator=(const TemporaryMap&) = delete;
  ~TemporaryMap() { Clear(); }

  T* Get(H h) {
    auto& slot = m_map[h];
    if (!slot) {
      slot.reset(new T);
      Attach(*slot, h);
    }
    return slot.get();
  }

  void Clear() {
    for (auto& entry : m_map) Detach(*entry.second);
    m_map.clear();
  }

 private:
  std::unordered_map<H, std::unique_ptr<T>> m_map;
};

void FreeTemporaryWindows();
void FreeTemporaryDCs();
void FreeTemporaryGdiObjects();
