// Delivery.cpp: frames to sink calls.
#include "component/Delivery.h"

namespace {

// A server announcing more channels than this on one connection is not believed.
constexpr size_t kMaxChannels = 65536;

}  // namespace

bool Delivery::DeliverFrame(const protocol::Frame& frame, std::unordered_set<int32_t>& channels,
                            const bool& bLinkClosed) {
  using protocol::FrameType;
  const LONG nId = frame.channelId;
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
      DeliverBlock(frame, bLinkClosed);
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
    case FrameType::BlockTime:
    case FrameType::Event:
    case FrameType::ChannelUnit:
    case FrameType::ConnectionEnd:
    case FrameType::Unknown:  // a newer minor version's addition, skipped
      return true;
    case FrameType::ClientHello:
    case FrameType::ServerHello:
      return false;
  }
  return false;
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
