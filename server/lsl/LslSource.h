// LslSource.h: the LSL streams on the machine (or the network, as liblsl's configuration says)
// as the server's channels and events.
//
// A resolver thread finds the streams continuously; each stream served gets a thread of its own
// that holds its inlet, pulls its chunks and hands them, time-corrected, to the server's thread.
// Everything else (ids, blocks, gaps, removal) happens on the server's thread, which owns this
// object and every Stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/AsioConfig.h"
#include "server/SourceOutput.h"
#include "server/SyntheticSource.h"
#include "server/lsl/LslApi.h"
#include "server/lsl/LslBlockAssembler.h"
#include "server/lsl/LslIdTable.h"
#include "server/lsl/LslStreamDescription.h"

namespace server::lsl {

// What the source gives the server, on the server's thread. Times are the server's clock: UTC in
// nanoseconds since 1970.
struct LslOutput {
  std::function<void(const ChannelConfig& channel)> channelAdded;  // with its unit
  std::function<void(int32_t id)> channelRemoved;
  std::function<void(int32_t id, const double* samples, uint32_t count, uint64_t index,
                     int64_t timeNs)>
      block;
  std::function<void(const SourceEvent& event)> event;
};

struct LslSettings {
  std::string query;          // liblsl's XPath predicate; empty: every stream
  double forgetSeconds = 10;  // a stream gone this long (no samples, not found) is removed
  uint32_t blockMs = 100;     // the server's block length
};

class LslSource {
 public:
  LslSource(asio::io_context& io, const LslApi& api, LslSettings settings, LslOutput output);
  ~LslSource();

  // Starts finding streams. False (with the reason logged) when liblsl refuses the resolver.
  bool Start();
  // Ends every thread of the source and every inlet; the channels stay as they are.
  void Stop();

  // The channels served (with their units), in the order they were added.
  const std::vector<ChannelConfig>& Channels() const { return channels_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Stream;
  struct Found {
    StreamDescription description;
    StreamInfo info = nullptr;  // owned until handed to a stream's thread
  };
  struct Chunk {
    std::vector<double> values;                     // interleaved (numeric streams)
    std::vector<std::vector<std::string>> markers;  // one entry per sample (string streams)
    std::vector<double> times;                      // time-corrected timestamps, one per sample
  };

  void ResolverThread(Resolver resolver);
  void StreamThread(Stream* stream, StreamInfo info);
  void PullUntilStopped(Stream* stream, StreamInfo info);

  void OnFound(std::vector<Found> found);
  void Serve(Found& f, const Classification& c, const StreamKeys& keys);
  void OnReady(uint64_t serial, std::vector<std::string> labels, std::vector<std::string> units);
  void OnChunk(uint64_t serial, Chunk chunk);
  void OnIdle(uint64_t serial);
  void OnLost(uint64_t serial, const char* why);
  void CheckGone(Clock::time_point now);
  void Remove(uint64_t serial, const char* why);
  void JoinFinished(bool all);

  int64_t ServerTimeNs(double lslTime) const;
  std::string Describe(const Stream& s) const;
  void Post(std::function<void()> f);  // from the streams' threads
  void TakeHandedOver();

  asio::io_context& io_;
  const LslApi& api_;
  LslSettings settings_;
  LslOutput output_;

  // The server's clock at one moment of liblsl's clock, read together at start.
  int64_t anchorUtcNs_ = 0;
  double anchorLsl_ = 0;

  std::map<uint64_t, std::unique_ptr<Stream>> streams_;  // by serial, on the server's thread
  std::map<std::string, uint64_t> served_;               // identity -> serial
  std::set<std::string> refused_;                        // identities named once in the log
  std::set<std::string> ended_;                          // removed streams known by their uid
  uint64_t nextSerial_ = 1;
  LslIdTable ids_;
  std::vector<ChannelConfig> channels_;

  std::thread resolverThread_;
  std::vector<std::unique_ptr<Stream>> retired_;  // removed, their threads still ending
  std::shared_ptr<std::atomic<bool>> alive_;      // false once stopped: posted work is dropped
  std::mutex handOverMutex_;
  std::deque<std::function<void()>> handOver_;  // from the streams' threads, in order
  bool handOverPosted_ = false;                 // a TakeHandedOver is posted
  std::mutex stopMutex_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;  // under stopMutex_
};

}  // namespace server::lsl
