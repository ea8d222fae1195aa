// SinkList.cpp: the sink list.
#include "component/SinkList.h"

#include <algorithm>

void SinkList::Add(IDataClientSink* pSink, DWORD dwContext) {
  for (Entry& entry : m_entries) {
    if (entry.pSink == pSink) {
      entry.dwContext = dwContext;
      return;
    }
  }
  m_entries.push_back(Entry{pSink, dwContext});
}

void SinkList::Remove(IDataClientSink* pSink) {
  for (Entry& entry : m_entries)
    if (entry.pSink == pSink) entry.pSink = nullptr;
  if (m_nWalkDepth == 0) Compact();
}

void SinkList::Clear() {
  for (Entry& entry : m_entries) entry.pSink = nullptr;
  if (m_nWalkDepth == 0) Compact();
}

void SinkList::Compact() {
  m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                 [](const Entry& e) { return e.pSink == nullptr; }),
                  m_entries.end());
}

bool SinkList::Contains(IDataClientSink* pSink) const {
  return std::any_of(m_entries.begin(), m_entries.end(),
                     [pSink](const Entry& e) { return e.pSink == pSink; });
}
