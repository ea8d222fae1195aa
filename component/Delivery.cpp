// Delivery.cpp: frames to sink calls.
#include "component/Delivery.h"

namespace {

// A server announcing more channels than this on one connection is not believed.
constexpr size_t kMaxChannels = 65536;

}  // namespace

void Delivery::BeginConnection() {
  m_blockTime = HeldBlockTime{};
  m_nServerReason = DCSR_NONE;
  m_strServerText.clear();
}

void Delivery::ReportConnectionEnd(HRESULT hrResult) {
  if (m_sessionSinks.Empty()) return;
  // A copy: a sink may begin another connection from inside its call.
  const std::string strText = m_strServerText;
  const ULONG nReason = m_nServerReason;
  const char* pszText = strText.c_str();
  NotifySession([&](IDataClientSessionSink* s, DWORD c) {
    s->OnConnectionEnd(c, hrResult, nReason, pszText);
  });
}

bool Delivery::DeliverFrame(const protocol::Frame& frame, std::unordered_set<int32_t>& channels,
                            const bool& bLinkClosed) {
  using protocol::FrameType;
  const LONG nId = frame.channelId;
  // A block time belongs to the frame right after it, whatever that is.
  const bool bTimed = m_blockTime.bHeld;
  m_blockTime.bHeld = false;
  switch (frame.type) {
    case FrameType::ChannelAdded: {
      if (channels.count(nId) != 0 || channels.size() >= kMaxChannels) return false;
      channels.insert(nId);
      m_strText.assign(frame.name);
      const char* pszName = m_strText.c_str();
      double dRate = frame.sampleRate;
      NotifyLink(bLinkClosed,
                 [&](IDataClientSink* s, DWORD c) { s->OnChannelAdded(c, nId, pszName, dRate); });
      return true;
    }
    case FrameType::ChannelRemoved:
      if (channels.erase(nId) == 0) return false;
      NotifyLink(bLinkClosed, [&](IDataClientSink* s, DWORD c) { s->OnChannelRemoved(c, nId); });
      return true;
    case FrameType::ChannelRenamed: {
      if (channels.count(nId) == 0) return false;
      m_strText.assign(frame.name);
      const char* pszName = m_strText.c_str();
      NotifyLink(bLinkClosed,
                 [&](IDataClientSink* s, DWORD c) { s->OnChannelNameChanged(c, nId, pszName); });
      return true;
    }
    case FrameType::SampleRateChanged: {
      if (channels.count(nId) == 0) return false;
      double dRate = frame.sampleRate;
      NotifyLink(bLinkClosed, [&](IDataClientSink* s, DWORD c) {
        s->OnChannelSampleRateChanged(c, nId, dRate);
      });
      return true;
    }
    case FrameType::DataBlock:
      if (channels.count(nId) == 0) return false;
      if (bTimed && !m_sessionSinks.Empty()) {
        const HeldBlockTime time = m_blockTime;
        const ULONG nCount = frame.sampleCount;
        NotifySessionLink(bLinkClosed, [&](IDataClientSessionSink* s, DWORD c) {
          s->OnBlockTime(c, nId, time.nFirstIndex, time.nTimeNs, nCount);
        });
      }
      DeliverBlock(frame, bLinkClosed);
      return true;
    case FrameType::BlockTime:
      m_blockTime = HeldBlockTime{true, frame.firstIndex, frame.timeNs};
      return true;
    case FrameType::ChannelUnit: {
      // Sent right after its channel's announcement; a unit of a channel never announced breaks
      // the conversation, as a rename of one does.
      if (channels.count(nId) == 0) return false;
      if (m_sessionSinks.Empty()) return true;
      m_strText.assign(frame.text);
      const char* pszUnit = m_strText.c_str();
      NotifySessionLink(bLinkClosed, [&](IDataClientSessionSink* s, DWORD c) {
        s->OnChannelUnit(c, nId, pszUnit);
      });
      return true;
    }
    case FrameType::Event:
      DeliverEvent(frame, bLinkClosed);
      return true;
    case FrameType::ConnectionEnd:
      // Reported when the connection ends, which the server's close is about to do.
      m_nServerReason = frame.reasonCode;
      m_strServerText.assign(frame.text);
      return true;
    case FrameType::PlayState:
      switch (frame.playState) {
        case protocol::PlayState::Playing:
          NotifyLink(bLinkClosed, [](IDataClientSink* s, DWORD c) { s->OnPlaying(c); });
          break;
        case protocol::PlayState::Paused:
          NotifyLink(bLinkClosed, [](IDataClientSink* s, DWORD c) { s->OnPaused(c); });
          break;
        case protocol::PlayState::Stopped:
          NotifyLink(bLinkClosed, [](IDataClientSink* s, DWORD c) { s->OnStopped(c); });
          break;
      }
      return true;
    case FrameType::Heartbeat:
    case FrameType::Unknown:  // a newer minor version's addition, skipped
      return true;
    case FrameType::ClientHello:
    case FrameType::ServerHello:
      return false;
  }
  return false;
}

// An event may name a channel that has gone since (or was never announced): it is passed on as it
// came, with its channel id for the record.
void Delivery::DeliverEvent(const protocol::Frame& frame, const bool& bLinkClosed) {
  if (m_sessionSinks.Empty()) return;
  m_strText.assign(frame.text);
  const char* pszText = m_strText.c_str();
  const LONG nId = frame.channelId;
  const LONG bHasChannel = frame.hasChannel ? 1 : 0;
  const LONGLONG nTimeNs = frame.timeNs;
  const LONGLONG nDurationNs = frame.durationNs;
  NotifySessionLink(bLinkClosed, [&](IDataClientSessionSink* s, DWORD c) {
    s->OnEvent(c, nTimeNs, nDurationNs, nId, bHasChannel, pszText);
  });
}

// One sink call per block, straight from the receive buffer when the samples are aligned.
void Delivery::DeliverBlock(const protocol::Frame& frame, const bool& bLinkClosed) {
  const ULONG nCount = frame.sampleCount;
  const double* pSamples = protocol::AlignedSamples(frame);
  if (pSamples == nullptr) {
    m_misaligned.resize(nCount);
    for (ULONG i = 0; i < nCount; ++i) m_misaligned[i] = protocol::SampleAt(frame, i);
    pSamples = m_misaligned.data();
  }
  const LONG nId = frame.channelId;
  NotifyLink(bLinkClosed,
             [&](IDataClientSink* s, DWORD c) { s->OnChannelData(c, nId, pSamples, nCount); });
}
