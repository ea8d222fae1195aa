// The data server's side of --lsl: what the LSL source gives becomes frames for the clients.
#include "protocol/FrameEncoder.h"
#include "server/DataServer.h"
#include "server/Log.h"

namespace server {

void DataServer::ServeLsl(const lsl::LslApi& api) {
  lsl::LslOutput output;
  output.channelAdded = [this](const ChannelConfig& channel, const std::string& /*unit*/) {
    std::vector<uint8_t> frame;
    protocol::EncodeChannelAdded(frame, channel.id, channel.name, channel.sampleRate);
    Broadcast(frame);
  };
  output.channelRemoved = [this](int32_t id) {
    std::vector<uint8_t> frame;
    protocol::EncodeChannelRemoved(frame, id);
    Broadcast(frame);
  };
  // A live stream does not wait: what arrives while paused or stopped is not sent.
  output.block = [this](int32_t id, const double* samples, uint32_t count, uint64_t /*index*/,
                        int64_t /*timeNs*/) {
    if (state_ == protocol::PlayState::Playing) BroadcastBlock(id, samples, count);
  };
  output.event = [](int64_t /*timeNs*/, int64_t /*durationNs*/, const std::string& text) {
    Log("event: %s", text.c_str());
  };
  lsl::LslSettings settings;
  settings.query = options_.lslQuery;
  settings.forgetSeconds = options_.lslForgetSeconds;
  settings.blockMs = options_.blockMs;
  lsl_ = std::make_unique<lsl::LslSource>(io_, api, settings, std::move(output));
}

}  // namespace server
