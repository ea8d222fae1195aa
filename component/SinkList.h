// SinkList.h: the registered sinks, safe to change from inside a sink call.
//
// A sink removed while the list is being walked is skipped from that moment on (its slot is
// emptied at once and compacted when the outermost walk ends); a sink added during a walk first
// hears the next report.
#pragma once

#include <vector>

#include "client/DataClient.h"

class SinkList {
 public:
  // Adds a sink, or gives a sink already in the list its new context.
  void Add(IDataClientSink* pSink, DWORD dwContext);
  void Remove(IDataClientSink* pSink);
  void Clear();
  bool Contains(IDataClientSink* pSink) const;

  // Calls report(sink, context) for each sink, while keepGoing() is true before each call.
  template <class Report, class KeepGoing>
  void ForEach(Report report, KeepGoing keepGoing) {
    ++m_nWalkDepth;
    const size_t n = m_entries.size();
    for (size_t i = 0; i < n && keepGoing(); ++i) {
      Entry entry = m_entries[i];
      if (entry.pSink != nullptr) report(entry.pSink, entry.dwContext);
    }
    if (--m_nWalkDepth == 0) Compact();
  }

 private:
  struct Entry {
    IDataClientSink* pSink;
    DWORD dwContext;
  };
  void Compact();

  std::vector<Entry> m_entries;  // in order of AddSink; null slots await compaction
  int m_nWalkDepth = 0;
};
