// DataServer.h: the data server: accepts clients, announces itself by beacons, plays the synthetic
// source or a recording in real time (or floods), runs the scenario and the console commands.
//
// Everything runs on one io_context thread; the console thread only posts lines to it, and the
// SampleMaker's thread only makes the synthetic source's samples ahead.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/Protocol.h"
#include "server/AsioConfig.h"
#include "server/Broadcaster.h"
#include "server/Command.h"
#include "server/Connection.h"
#include "server/Options.h"
#include "server/ReplaySchedule.h"
#include "server/SampleMaker.h"
#include "server/SyntheticSource.h"
#include "server/lsl/LslSource.h"

namespace server {

class DataServer {
 public:
  // With a recording, the server plays it instead of the synthetic channels.
  // With liblsl, the server serves the LSL streams instead (--lsl).
  DataServer(asio::io_context& io, const Options& options, std::vector<Command> scenario,
             std::unique_ptr<Recording> recording = nullptr, const lsl::LslApi* lslApi = nullptr);

  // Binds, prints "listening ADDRESS:PORT" on standard output and starts every activity.
  // False (with the reason logged) when the address cannot be bound or a beacon destination
  // cannot be resolved.
  bool Start();

  // Runs one command from the console.
  void ExecuteConsoleLine(const std::string& line);

  // Goodbye beacon, every connection ended with `reason`, every timer cancelled; io.run() then
  // returns.
  void Shutdown(const char* why,
                protocol::ConnectionEndReason reason = protocol::ConnectionEndReason::ShuttingDown);

  uint16_t port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;

  bool StartListening();
  bool ResolveBeaconDestinations();
  void Accept();
  void OnAccepted(asio::ip::tcp::socket socket);
  void OnAcceptFailed(const asio::error_code& ec);
  void RefuseClient(asio::ip::tcp::socket& socket, const char* why);
  void MakeRoom(size_t size);
  void OnHello(Connection& c, uint16_t major, uint16_t minor);
  void OnClosed(Connection& c);
  void OnWritten(Connection& c);

  void ServeLsl(const lsl::LslApi& api);  // DataServerLsl.cpp

  // `origin` ("operator" or "scenario") is what a dropped client is told.
  void Execute(const Command& command, const char* origin);
  void ExecuteEvent(const Command& command);
  void SetPlayState(protocol::PlayState state);
  std::vector<ChannelConfig> ChannelList() const;
  void EmitDue();
  void EmitDueAt(double playSeconds);
  void RewindSource();
  bool RefusedWhileReplaying(const Command& command);
  double PlaySeconds() const;
  // The server's time (UTC ns) of a moment of play time: exact on the schedule while playing.
  int64_t TimeOfPlaySeconds(double playSeconds) const;
  void StartPlayClock();
  void SendSourceBlock(const SourceBlock& block);
  void SendRecordedEvent(const RecordedEvent& event, double onsetPlaySeconds);
  size_t ActiveClients() const;
  void ListState() const;

  void ScheduleTick();
  void OnTick();
  void ScheduleBeacon();
  void SendBeacon(bool goodbye);
  void RunScenario();

  void PrepareFloodRound();
  void FloodRefill(Connection& c);
  uint64_t FloodSamplesWritten(const Connection& c) const;
  void ReportFlood();

  asio::io_context& io_;
  Options options_;
  std::vector<Command> scenario_;
  size_t scenarioNext_ = 0;
  uint32_t waitingForClients_ = 0;  // scenario waits until this many clients are active

  asio::ip::tcp::acceptor acceptor_;
  asio::ip::udp::socket beaconSocket_;
  std::vector<asio::ip::udp::endpoint> beaconDestinations_;
  asio::steady_timer tickTimer_;  // real-time play and heartbeats
  asio::steady_timer beaconTimer_;
  asio::steady_timer scenarioTimer_;  // a scenario's sleep
  asio::steady_timer durationTimer_;
  asio::steady_timer acceptRetryTimer_;  // the pause after a failed accept
  asio::signal_set signals_;
  uint16_t port_ = 0;
  bool shuttingDown_ = false;

  std::map<uint64_t, std::shared_ptr<Connection>> connections_;
  uint64_t nextConnectionId_ = 1;
  Broadcaster out_{connections_};  // every frame to the clients goes through it
  QueueBudget budget_;             // every client's queue together
  uint64_t acceptFailures_ = 0;    // in a row: one log line per episode, not one per failure
  uint64_t refusedClients_ = 0;    // in a row, beyond --max-clients; likewise

  SyntheticSource source_;
  std::unique_ptr<SampleMaker> sampleMaker_;  // makes source_'s samples ahead while it plays
  std::unique_ptr<ReplaySchedule> replay_;    // set when playing a recording
  std::unique_ptr<lsl::LslSource> lsl_;       // set when serving LSL streams
  protocol::PlayState state_;
  double playedSeconds_ = 0;  // play time before the current playing stretch
  Clock::time_point playingSince_;
  int64_t playEpochNs_ = 0;  // UTC ns at which play time 0 was, for the current playing stretch

  // Flood mode: one round is one block of every channel, encoded once; for 1.1 clients with a
  // BlockTime before each block, whose index and time are filled in at every round.
  struct FloodClient {
    uint64_t startBytes = 0;  // bytes before the flood
    uint64_t rounds = 0;      // rounds queued
  };
  std::vector<uint8_t> floodRound_;
  std::vector<uint8_t> floodRoundTimed_;
  std::vector<size_t> floodTimeOffsets_;   // of each BlockTime in floodRoundTimed_
  std::vector<uint32_t> floodBlockSizes_;  // samples of each channel's block
  uint64_t floodSamplesPerRound_ = 0;
  std::map<uint64_t, FloodClient> floodClients_;  // per connection
  uint64_t floodSamplesDone_ = 0;                 // of connections already closed
  Clock::time_point floodStart_;
  Clock::time_point floodLastClose_;  // when the last flooded connection ended
  bool floodStarted_ = false;
};

}  // namespace server
