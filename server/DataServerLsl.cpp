// The data server's side of --lsl: what the LSL source gives goes to the clients.
#include "protocol/FrameEncoder.h"
#include "server/DataServer.h"
#include "server/Log.h"

namespace server {

void DataServer::ServeLsl(const lsl::LslApi& api) {
  lsl::LslOutput output;
  output.channelAdded = [this](const ChannelConfig& channel) { out_.ChannelAdded(channel); };
  output.channelRemoved = [this](int32_t id) {
    std::vector<uint8_t> frame;
    protocol::EncodeChannelRemoved(frame, id);
    out_.ToAll(frame);
  };
  // A live stream does not wait: what arrives while paused or stopped is not sent, and the
  // indices of the blocks sent after it show how much was left out.
  output.block = [this](int32_t id, const double* samples, uint32_t count, uint64_t index,
                        int64_t timeNs) {
    if (state_ == protocol::PlayState::Playing) out_.SendBlock(id, samples, count, index, timeNs);
  };
  output.event = [this](const SourceEvent& event) {
    Log("event: %s", event.text.c_str());
    out_.SendEvent(event);
  };
  lsl::LslSettings settings;
  settings.query = options_.lslQuery;
  settings.forgetSeconds = options_.lslForgetSeconds;
  settings.blockMs = options_.blockMs;
  lsl_ = std::make_unique<lsl::LslSource>(io_, api, settings, std::move(output));
}

}  // namespace server
