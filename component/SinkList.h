// SinkList.h: the registered sinks of one kind, safe to change from inside a sink call.
//
//   BasicSinkList<Sink>  the list itself
//   SinkList             the IDataClientSinks
//   SessionSinkList      the IDataClientSessionSinks
//
// A sink removed while the list is being walked is skipped from that moment on (its slot is
// emptied at once and compacted when the outermost walk ends); a sink added during a walk first
// hears the next report.
#pragma once

#include <algorithm>
#include <vector>

#include "client/DataClient.h"
#include "client/DataClientSession.h"

template <class Sink>
class BasicSinkList {
 public:
  // Adds a sink, or gives a sink already in the list its new context.
  void Add(Sink* pSink, DWORD dwContext) {
    for (Entry& entry : m_entries) {
      if (entry.pSink == pSink) {
        entry.dwContext = dwContext;
        return;
      }
    }
    m_entries.push_back(Entry{pSink, dwContext});
  }
  void Remove(Sink* pSink) {
    for (Entry& entry : m_entries)
      if (entry.pSink == pSink) entry.pSink = nullptr;
    if (m_nWalkDepth == 0) Compact();
  }
  void Clear() {
    for (Entry& entry : m_entries) entry.pSink = nullptr;
    if (m_nWalkDepth == 0) Compact();
  }
  bool Contains(Sink* pSink) const {
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [pSink](const Entry& e) { return e.pSink == pSink; });
  }
  // No sink registered: callers skip the work of a report nobody hears.
  bool Empty() const { return m_entries.empty(); }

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
    Sink* pSink;
    DWORD dwContext;
  };
  void Compact() {
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [](const Entry& e) { return e.pSink == nullptr; }),
                    m_entries.end());
  }

  std::vector<Entry> m_entries;  // in order of registration; null slots await compaction
  int m_nWalkDepth = 0;
};

using SinkList = BasicSinkList<IDataClientSink>;
using SessionSinkList = BasicSinkList<IDataClientSessionSink>;
