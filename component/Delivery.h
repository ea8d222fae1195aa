// Delivery.h: the reports to the sinks, and the frames of a conversation turned into them.
//
// Every call here runs on the thread that called Initialize. A report goes to each registered
// sink in order while the component stays initialised (and, for a connection's report, while
// that connection stays open): a sink may uninitialise the component, disconnect or remove
// itself from inside its call, and no further call of that report is made after it.
//
// Two lists: the IDataClientSinks and the IDataClientSessionSinks. A report of the session
// interface goes to every session sink before the IDataClientSink calls that follow it (a block's
// time before its data, the end of a connection before OnDisconnected).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/DataClient.h"
#include "client/DataClientSession.h"
#include "component/SinkList.h"
#include "protocol/FrameDecoder.h"

class Delivery {
 public:
  // bActive: the component's "initialised" flag, read before every sink call.
  explicit Delivery(const bool& bActive) : m_bActive(bActive) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  SinkList& Sinks() { return m_sinks; }
  SessionSinkList& SessionSinks() { return m_sessionSinks; }

  // Calls report(sink, context) on every sink while the component is initialised.
  template <class Report>
  void Notify(Report report) {
    m_sinks.ForEach(report, [this] { return m_bActive; });
  }

  // The same, and only while the connection whose closed flag is bLinkClosed stays open.
  template <class Report>
  void NotifyLink(const bool& bLinkClosed, Report report) {
    m_sinks.ForEach(report, [this, &bLinkClosed] { return m_bActive && !bLinkClosed; });
  }

  template <class Report>
  void NotifySession(Report report) {
    m_sessionSinks.ForEach(report, [this] { return m_bActive; });
  }
  template <class Report>
  void NotifySessionLink(const bool& bLinkClosed, Report report) {
    m_sessionSinks.ForEach(report, [this, &bLinkClosed] { return m_bActive && !bLinkClosed; });
  }

  // A new conversation: no block time held, nothing said yet about its end.
  void BeginConnection();

  // OnConnectionEnd to every session sink: hrResult, and what the server said before it closed.
  void ReportConnectionEnd(HRESULT hrResult);

  // One frame of an established conversation, reported to the sinks. `channels` holds the ids
  // announced on this connection. False when the frame breaks the conversation (an id announced
  // twice, a block of an unknown channel, a hello out of turn).
  bool DeliverFrame(const protocol::Frame& frame, std::unordered_set<int32_t>& channels,
                    const bool& bLinkClosed);

 private:
  void DeliverBlock(const protocol::Frame& frame, const bool& bLinkClosed);
  void DeliverEvent(const protocol::Frame& frame, const bool& bLinkClosed);

  // The BlockTime last received, held for the frame right after it: reported with it when that
  // is a data block, forgotten otherwise. Kept across deliveries, so a block that arrives later
  // (another receive, another chunk) still gets its time.
  struct HeldBlockTime {
    bool bHeld = false;
    uint64_t nFirstIndex = 0;
    int64_t nTimeNs = 0;
  };

  const bool& m_bActive;
  SinkList m_sinks;
  SessionSinkList m_sessionSinks;
  HeldBlockTime m_blockTime;
  ULONG m_nServerReason = DCSR_NONE;  // from the connection's ConnectionEnd frame, if any
  std::string m_strServerText;
  std::string m_strText;             // NUL-terminated copy of a name from the wire
  std::vector<double> m_misaligned;  // copy of a block whose samples are not 8-aligned
};
