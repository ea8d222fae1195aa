#include "server/Broadcaster.h"

#include <chrono>

#include "protocol/FrameEncoder.h"
#include "server/Log.h"

namespace server {

int64_t UtcNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Broadcaster::ToAll(const std::vector<uint8_t>& frame) {
  for (const auto& entry : connections_)
    if (entry.second->active()) entry.second->Send(frame);
}

void Broadcaster::ToSessionClients(const std::vector<uint8_t>& frame) {
  for (const auto& entry : connections_)
    if (entry.second->active() && entry.second->sessionFrames()) entry.second->Send(frame);
}

void Broadcaster::AppendChannel(std::vector<uint8_t>& frames, const ChannelConfig& channel,
                                bool sessionFrames) {
  protocol::EncodeChannelAdded(frames, channel.id, channel.name, channel.sampleRate);
  if (sessionFrames && !protocol::EncodeChannelUnit(frames, channel.id, channel.unit))
    Log("channel %d: unit not sent (not UTF-8, a control character or too long)", channel.id);
}

void Broadcaster::ChannelAdded(const ChannelConfig& channel) {
  frame_.clear();
  AppendChannel(frame_, channel, false);
  const size_t added = frame_.size();
  AppendChannel(frame_, channel, true);
  for (const auto& entry : connections_) {
    Connection& c = *entry.second;
    if (!c.active()) continue;
    if (c.sessionFrames())
      c.Send(frame_.data() + added, frame_.size() - added);
    else
      c.Send(frame_.data(), added);
  }
}

void Broadcaster::Announce(Connection& c, const std::vector<ChannelConfig>& channels,
                           protocol::PlayState state) {
  std::vector<uint8_t> frames;
  for (const ChannelConfig& channel : channels) AppendChannel(frames, channel, c.sessionFrames());
  protocol::EncodePlayState(frames, state);
  c.Send(frames);
}

// One buffer for every block, so that a block costs no allocation and no copy beyond the
// clients' queues.
void Broadcaster::SendBlock(int32_t channelId, const double* samples, uint32_t count,
                            uint64_t firstIndex, int64_t timeNs) {
  blockFrames_.clear();
  if (!protocol::EncodeBlockTime(blockFrames_, firstIndex, timeNs) ||
      !protocol::EncodeDataBlock(blockFrames_, channelId, samples, count))
    return;
  const uint8_t* dataBlock = blockFrames_.data() + protocol::kBlockTimeFrameSize;
  const size_t dataBlockSize = blockFrames_.size() - protocol::kBlockTimeFrameSize;
  for (const auto& entry : connections_) {
    Connection& c = *entry.second;
    if (!c.active()) continue;
    if (c.sessionFrames())
      c.Send(blockFrames_);
    else
      c.Send(dataBlock, dataBlockSize);
  }
}

void Broadcaster::SendEvent(const SourceEvent& event) {
  frame_.clear();
  if (!protocol::EncodeEvent(frame_, event.timeNs, event.durationNs, event.channelId,
                             event.hasChannel, event.text))
    return Log(
        "event not sent: its text is not UTF-8, holds a control character or is longer "
        "than %u bytes",
        unsigned(protocol::kMaxEventTextLength));
  ToSessionClients(frame_);
}

void Broadcaster::SendUnit(int32_t channelId, std::string_view unit) {
  frame_.clear();
  if (!protocol::EncodeChannelUnit(frame_, channelId, unit))
    return Log("channel %d: unit not sent (not UTF-8, a control character or too long)", channelId);
  ToSessionClients(frame_);
}

}  // namespace server
