// Broadcaster.h: frames to every client in the form its version takes. Each block is encoded once,
// as a BlockTime frame followed by its DataBlock frame: a client of version 1.1 gets both, a
// client of version 1.0 the DataBlock alone, so the byte stream of a 1.0 client is what it always
// was. Events and units go to 1.1 clients only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "server/Connection.h"
#include "server/SourceOutput.h"
#include "server/SyntheticSource.h"

namespace server {

class Broadcaster : public SourceOutput {
 public:
  using Connections = std::map<uint64_t, std::shared_ptr<Connection>>;

  explicit Broadcaster(const Connections& connections) : connections_(connections) {}

  // A frame of version 1.0 to every client past its hand-shake.
  void ToAll(const std::vector<uint8_t>& frame);
  // A frame of version 1.1 to every such client whose hello said minor 1 or above.
  void ToSessionClients(const std::vector<uint8_t>& frame);

  // ChannelAdded, and ChannelUnit to 1.1 clients, to every client.
  void ChannelAdded(const ChannelConfig& channel);
  // To a client that has just completed its hand-shake: ChannelAdded (and ChannelUnit) of every
  // channel, then the play state.
  void Announce(Connection& c, const std::vector<ChannelConfig>& channels,
                protocol::PlayState state);

  void SendBlock(int32_t channelId, const double* samples, uint32_t count, uint64_t firstIndex,
                 int64_t timeNs) override;
  void SendEvent(const SourceEvent& event) override;
  void SendUnit(int32_t channelId, std::string_view unit) override;

 private:
  static void AppendChannel(std::vector<uint8_t>& frames, const ChannelConfig& channel,
                            bool sessionFrames);

  const Connections& connections_;
  std::vector<uint8_t> blockFrames_;  // BlockTime and DataBlock of the block being sent
  std::vector<uint8_t> frame_;        // any other frame being sent
};

}  // namespace server
