/*
 * Runs the data server on one io_context thread: it accepts clients, sends the sample blocks that
 * are due at every tick, carries out commands from the console or a scenario, and makes itself
 * known by UDP beacons. Blocks come from the synthetic source, a recording or LSL streams and go
 * through the broadcaster to the connections, while flood mode instead refills each client's queue
 * with ready-made frames. Handlers share the play state, the memory budget and the map of
 * connections without locks because they run one at a time. Start sets up the sockets and the
 * first handlers; Shutdown cancels the timers and lets each connection end.
 */
#include "server/DataServer.h"

#include <cmath>
#include <cstdio>

#include "protocol/Beacon.h"
#include "protocol/FrameEncoder.h"
#include "server/Log.h"
#include "server/NetworkBroadcast.h"

namespace server {
namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(10);
constexpr auto kHeartbeatInterval = std::chrono::milliseconds(protocol::kHeartbeatIntervalMs);
// A client that has not sent its hello by then is not coming: the component gives up its own
// attempt after 5 s as well. It holds a descriptor and a place among --max-clients until then.
constexpr auto kHelloTimeout = std::chrono::seconds(5);
// After a failed accept (out of descriptors, say) the listening socket stays readable: retrying at
// once would spin. Connections wait in the backlog meanwhile.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr size_t kFloodLowWatermark = 2u << 20;  // refill a flooded connection below this

const char* StateName(protocol::PlayState s) {
  switch (s) {
    case protocol::PlayState::Playing:
      return "playing";
    case protocol::PlayState::Paused:
      return "paused";
    case protocol::PlayState::Stopped:
      return "stopped";
  }
  return "?";
}

}  // namespace

// Flood mode starts in Playing whatever initial state the options ask for. The server's hooks,
// handlers and timers capture this, so the object has to outlive the work it has pending on the
// io_context.
DataServer::DataServer(asio::io_context& io, const Options& options, std::vector<Command> scenario,
                       std::unique_ptr<Recording> recording, const lsl::LslApi* lslApi)
    : io_(io),
      options_(options),
      scenario_(std::move(scenario)),
      acceptor_(io),
      beaconSocket_(io),
      tickTimer_(io),
      beaconTimer_(io),
      scenarioTimer_(io),
      durationTimer_(io),
      acceptRetryTimer_(io),
      signals_(io, SIGINT, SIGTERM),
      source_(options.seed, options.blockMs),
      state_(options.flood ? protocol::PlayState::Playing : options.initialState),
      playingSince_(Clock::now()) {
  // Called even when the server starts paused or stopped: the clock is read only in Playing, and
  // SetPlayState starts it afresh on entering that state.
  StartPlayClock();
  budget_.limit = options_.maxTotalQueueBytes;
  for (const ChannelConfig& config : options_.channels) source_.Add(config, 0);
  if (recording)
    replay_ = std::make_unique<ReplaySchedule>(std::move(recording), options.blockMs, options.loop);
  if (lslApi) ServeLsl(*lslApi);
  // Flood mode sends blocks made once; a recording and LSL bring their own samples.
  if (!options_.flood && !replay_ && !lsl_) {
    // The filler below holds a plain pointer, so the SampleMaker must live as long as source_ may
    // call it.
    sampleMaker_ = std::make_unique<SampleMaker>();
    source_.set_filler([maker = sampleMaker_.get()](
                           const protocol::SignalParams& params, uint64_t first, uint32_t count,
                           std::vector<double>& out) { maker->Fill(params, first, count, out); });
  }
}

bool DataServer::Start() {
  // The steps that can fail come first, so a false result leaves no accept, signal wait or timer
  // of this class pending.
  if (!StartListening() || !ResolveBeaconDestinations() || (lsl_ && !lsl_->Start())) return false;
  // Prints the port actually bound, since with port 0 the system picks one. The flush gets the
  // line out at once when stdout is a pipe.
  std::printf("listening %s:%u\n", options_.listenAddress.c_str(), unsigned(port_));
  std::fflush(stdout);
  Log("server \"%s\" on %s:%u, %u channels, %s%s", options_.name.c_str(),
      options_.listenAddress.c_str(), unsigned(port_), unsigned(ChannelList().size()),
      StateName(state_), options_.flood ? ", flood mode" : "");
  if (replay_)
    Log("replaying %s (%.3f s)%s", options_.replayFile.c_str(), replay_->DurationSeconds(),
        options_.loop ? " in a loop" : "");

  signals_.async_wait([this](asio::error_code ec, int signal) {
    if (!ec) Shutdown(signal == SIGINT ? "SIGINT" : "SIGTERM");
  });
  if (options_.durationSeconds > 0) {
    durationTimer_.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options_.durationSeconds)));
    durationTimer_.async_wait([this](asio::error_code ec) {
      if (!ec) Shutdown("duration elapsed");
    });
  }
  // FloodRefill sends nothing while the round is empty, so the round is built before a client can
  // be accepted.
  if (options_.flood) PrepareFloodRound();
  Accept();
  ScheduleTick();
  if (options_.beacons) {
    SendBeacon(false);
    ScheduleBeacon();
  }
  // Posted rather than called, so the first step runs from the io_context after Start has
  // returned; even a scenario that begins with quit finds the server fully started.
  asio::post(io_, [this] { RunScenario(); });
  return true;
}

bool DataServer::StartListening() {
  asio::error_code ec;
  const auto address = asio::ip::make_address(options_.listenAddress, ec);
  if (ec) {
    Log("bad listen address %s: %s", options_.listenAddress.c_str(), ec.message().c_str());
    return false;
  }
  const asio::ip::tcp::endpoint endpoint(address, options_.port);
  // Each following step runs only while ec is clear, so the single message at the end reports the
  // first one that failed.
  acceptor_.open(endpoint.protocol(), ec);
#if !defined(_WIN32)
  // On Windows this option would let a second server take the same port.
  if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) port_ = acceptor_.local_endpoint(ec).port();
  if (ec) {
    Log("cannot listen on %s:%u: %s", options_.listenAddress.c_str(), unsigned(options_.port),
        ec.message().c_str());
    return false;
  }
  return true;
}

bool DataServer::ResolveBeaconDestinations() {
  if (!options_.beacons) return true;
  asio::error_code ec;
  beaconSocket_.open(asio::ip::udp::v4(), ec);
  // The default destination, the loopback broadcast address, needs it, as do the local networks.
  if (!ec) beaconSocket_.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) {
    Log("cannot open the beacon socket: %s", ec.message().c_str());
    return false;
  }
  asio::ip::udp::resolver resolver(io_);
  for (const HostPort& hp : options_.beaconTo) {
    // This lookup blocks, which is acceptable only because it happens before any client is served.
    // Only IPv4 addresses are asked for, and the first result is taken.
    auto results = resolver.resolve(asio::ip::udp::v4(), hp.host, std::to_string(hp.port), ec);
    if (ec || results.empty()) {
      Log("cannot resolve beacon destination %s: %s", hp.host.c_str(), ec.message().c_str());
      return false;
    }
    beaconDestinations_.push_back(results.begin()->endpoint());
  }
  if (options_.beaconLan) {
    const std::vector<asio::ip::address_v4> networks = LocalNetworkBroadcasts();
    if (networks.empty()) Log("--beacon-lan: no local network to beacon to yet");
    for (const asio::ip::address_v4& a : networks) Log("beacons also to %s", a.to_string().c_str());
    if (asio::ip::make_address(options_.listenAddress, ec).is_loopback())
      Log("--beacon-lan with --listen %s: other machines hear the server but cannot connect",
          options_.listenAddress.c_str());
  }
  return true;
}

// One accept is pending at a time: the handler starts the next one itself, or leaves that to the
// retry timer after a failure. Closing the acceptor in Shutdown ends the chain with
// operation_aborted.
void DataServer::Accept() {
  acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket socket) {
    if (shuttingDown_ || ec == asio::error::operation_aborted) return;
    if (ec) return OnAcceptFailed(ec);
    if (acceptFailures_ > 0)
      Log("accepting again after %llu failed accepts", (unsigned long long)acceptFailures_);
    acceptFailures_ = 0;
    OnAccepted(std::move(socket));
    Accept();
  });
}

void DataServer::OnAcceptFailed(const asio::error_code& ec) {
  // Only the first failure in a row is logged; at one retry every 100 ms the log would otherwise
  // grow by about ten lines a second. The count goes into the line that Accept writes on recovery.
  if (acceptFailures_++ == 0)
    Log("accept failed: %s; trying again every %lld ms", ec.message().c_str(),
        (long long)kAcceptRetry.count());
  acceptRetryTimer_.expires_after(kAcceptRetry);
  acceptRetryTimer_.async_wait([this](asio::error_code timerEc) {
    if (!timerEc && !shuttingDown_) Accept();
  });
}

void DataServer::OnAccepted(asio::ip::tcp::socket socket) {
  // Every entry of the map takes a place, including clients still in the hand-shake and those
  // whose last frames are being written.
  if (connections_.size() >= options_.maxClients)
    return RefuseClient(socket, "the server serves as many clients as it may");
  if (refusedClients_ > 0)
    Log("clients accepted again after %llu refused", (unsigned long long)refusedClients_);
  refusedClients_ = 0;
  Connection::Hooks hooks;
  hooks.onHello = [this](Connection& c, uint16_t major, uint16_t minor) {
    OnHello(c, major, minor);
  };
  hooks.onWritten = [this](Connection& c) { OnWritten(c); };
  hooks.onClosed = [this](Connection& c) { OnClosed(c); };
  // The connection that asked is ignored: MakeRoom picks the client to cut off by queue size,
  // which may turn out to be the asking one. Connection::Send checks for that after the hook.
  hooks.onBudgetFull = [this](Connection&, size_t size) { MakeRoom(size); };
  auto c = std::make_shared<Connection>(std::move(socket), nextConnectionId_++,
                                        options_.maxQueueBytes, budget_, std::move(hooks));
  // Stored before Start so that the hooks find the client in the map.
  connections_[c->id()] = c;
  Log("client %llu connected from %s", (unsigned long long)c->id(), c->peer().c_str());
  c->Start();
}

// The one place where a client is turned away before it is served (a refused client gets no
// frame: it is closed at once, as a connection that ends before its hello).
void DataServer::RefuseClient(asio::ip::tcp::socket& socket, const char* why) {
  if (refusedClients_++ == 0)
    Log("client refused: %s (%u); refusing until one leaves", why, unsigned(options_.maxClients));
  asio::error_code ec;
  socket.close(ec);
}

// The clients' queues together have reached --max-total-queue-bytes: the clients furthest behind
// are cut off until `size` more bytes fit. A client that keeps up holds little, so it is the last
// to go.
void DataServer::MakeRoom(size_t size) {
  // With a limit of 100 MB, 99 MB used and 2 MB wanted, cutting off a client that holds 60 MB
  // frees most of that at once and the loop ends. Each pass ends one client and ending clients are
  // not picked again, so the loop cannot go on forever.
  while (budget_.used + size > budget_.limit) {
    Connection* largest = nullptr;
    for (const auto& entry : connections_)
      if (entry.second->open() && !entry.second->ending() &&
          (largest == nullptr || entry.second->queuedBytes() > largest->queuedBytes()))
        largest = entry.second.get();
    // Nothing more can be freed. The budget stays full, and Connection::Send queues the new bytes
    // all the same.
    if (largest == nullptr || largest->queuedBytes() == 0) return;
    const std::string why = "cut off: the server's memory for all clients is used up, " +
                            std::to_string(largest->queuedBytes()) + " bytes queued (bound " +
                            std::to_string(budget_.limit) + " for all clients)";
    Log("client %llu (%s): %s", (unsigned long long)largest->id(), largest->peer().c_str(),
        why.c_str());
    // What is queued goes, so the room is made at once; a 1.1 client is told why.
    largest->End(protocol::ConnectionEndReason::OutOfMemory, why, true);
  }
}

void DataServer::OnHello(Connection& c, uint16_t major, uint16_t minor) {
  std::vector<uint8_t> hello;
  protocol::EncodeServerHello(hello, options_.name);
  // The server hello goes out before the version is judged, so a client about to be refused gets
  // an answer too; CloseAfterFlush leaves it time to arrive.
  c.Send(hello);
  if (!protocol::IsCompatibleVersion(major, minor)) {
    Log("client %llu: protocol version %u.%u refused", (unsigned long long)c.id(), unsigned(major),
        unsigned(minor));
    c.CloseAfterFlush(kEndDeadline);
    return;
  }
  // Must be set before Announce, because channel units go to 1.1 clients only. Connection::End
  // reads it later to decide whether the client gets a last frame.
  c.set_session_frames(minor >= protocol::kSessionFramesMinor);
  out_.Announce(c, ChannelList(), state_);
  // Only now do broadcasts include this client. The channel list and play state were queued in
  // this same handler, so no change can slip in between them and the first broadcast.
  c.set_active();
  Log("client %llu: hand-shake done (version %u.%u)", (unsigned long long)c.id(), unsigned(major),
      unsigned(minor));
  if (options_.flood) {
    // Marks where the flood begins in the client's byte stream. With 300 bytes of hello and
    // announcements still queued and none written, startBytes is 300, and only bytes beyond that
    // count as samples.
    floodClients_[c.id()].startBytes = c.bytesWritten() + c.queuedBytes();
    if (!floodStarted_) {
      floodStarted_ = true;
      floodStart_ = Clock::now();
    }
    FloodRefill(c);
  }
  // A value of 0 means that no scenario step is waiting. The scenario is posted, so a step such as
  // drop or quit does not run inside this client's hello handler.
  if (waitingForClients_ && ActiveClients() >= waitingForClients_) {
    waitingForClients_ = 0;
    asio::post(io_, [this] { RunScenario(); });
  }
}

void DataServer::OnClosed(Connection& c) {
  const uint64_t id = c.id();
  // The samples are added up now, while both the connection and its flood entry still exist;
  // closing does not reset bytesWritten.
  if (floodClients_.count(id)) {
    floodLastClose_ = Clock::now();
    floodSamplesDone_ += FloodSamplesWritten(c);
  }
  // Erased later: the closing connection may be in the middle of an iteration over the map.
  asio::post(io_, [this, id] {
    // Until this runs, a closed connection is still in the map, which is why MakeRoom and
    // ReportFlood test open().
    connections_.erase(id);
    floodClients_.erase(id);
  });
}

void DataServer::OnWritten(Connection& c) {
  // Keeps the flood going: each write reported by a connection's handler tops its queue up again.
  if (options_.flood && c.active() && !shuttingDown_) FloodRefill(c);
}

size_t DataServer::ActiveClients() const {
  size_t n = 0;
  for (const auto& entry : connections_) n += entry.second->active() ? 1 : 0;
  return n;
}

// playedSeconds_ holds the play time up to the last change of state, and the running stretch is
// added while playing. After 12 s played, a pause, and a resume 3 s ago, the result is 15.
double DataServer::PlaySeconds() const {
  if (state_ != protocol::PlayState::Playing) return playedSeconds_;
  return playedSeconds_ + std::chrono::duration<double>(Clock::now() - playingSince_).count();
}

void DataServer::StartPlayClock() {
  playingSince_ = Clock::now();
  // The epoch is the UTC time at which play time 0 would have been without pauses. Resuming at
  // time T after 12 s played sets it to T - 12 s, so a sample at play second 15 is stamped T + 3
  // s.
  playEpochNs_ = UtcNowNs() - int64_t(std::llround(playedSeconds_ * 1e9));
}

// While playing, play time runs with the clock from playEpochNs_, so every sample's time is its
// place in the schedule, free of the jitter of the ticks. Otherwise (a burst while paused or
// stopped) play time stands still at the present moment.
int64_t DataServer::TimeOfPlaySeconds(double playSeconds) const {
  if (state_ == protocol::PlayState::Playing)
    return playEpochNs_ + int64_t(std::llround(playSeconds * 1e9));
  // Paused at 12 s, a block that starts at play second 11.5 is stamped half a second before now.
  return UtcNowNs() - int64_t(std::llround((playedSeconds_ - playSeconds) * 1e9));
}

void DataServer::SendSourceBlock(const SourceBlock& block) {
  out_.SendBlock(block.channelId, block.samples, block.count, block.firstIndex,
                 TimeOfPlaySeconds(block.playSeconds));
}

void DataServer::SendRecordedEvent(const RecordedEvent& event, double onsetPlaySeconds) {
  SourceEvent e;
  e.timeNs = TimeOfPlaySeconds(onsetPlaySeconds);
  // A negative duration means that the recording gives none, and durationNs then keeps its
  // default.
  if (event.durationSeconds >= 0) e.durationNs = int64_t(std::llround(event.durationSeconds * 1e9));
  e.hasChannel = event.hasChannel;
  e.channelId = event.channelId;
  e.text = event.text;
  Log("annotation at %.3f s of the recording: \"%s\"", event.onsetSeconds, event.text.c_str());
  out_.SendEvent(e);
}

std::vector<ChannelConfig> DataServer::ChannelList() const {
  if (lsl_) return lsl_->Channels();
  return replay_ ? replay_->Channels() : source_.Channels();
}

void DataServer::EmitDue() { EmitDueAt(PlaySeconds()); }

// Takes the play time as an argument so that SetPlayState can send up to one reading of the clock
// and store that same reading.
void DataServer::EmitDueAt(double playSeconds) {
  auto emit = [this](const SourceBlock& block) { SendSourceBlock(block); };
  if (replay_)
    replay_->EmitDue(playSeconds, emit,
                     [this](const RecordedEvent& e, double onset) { SendRecordedEvent(e, onset); });
  else
    source_.EmitDue(playSeconds, emit);
}

void DataServer::RewindSource() {
  if (replay_)
    replay_->Rewind();
  else
    source_.Rewind();
}

// A recording's channels are the file's, the LSL streams' their own: the commands that change
// channels are refused.
bool DataServer::RefusedWhileReplaying(const Command& cmd) {
  using K = Command::Kind;
  if (!replay_ && !lsl_) return false;
  const char* name = cmd.kind == K::Add      ? "add"
                     : cmd.kind == K::Remove ? "remove"
                     : cmd.kind == K::Rename ? "rename"
                     : cmd.kind == K::Rate   ? "rate"
                     : cmd.kind == K::Burst  ? "burst"
                                             : nullptr;
  if (name)
    Log("%s: not available while %s", name, lsl_ ? "serving LSL streams" : "replaying a recording");
  // A null name stands for a command that is allowed: play, pause, stop and event, among others,
  // still work here.
  return name != nullptr;
}

void DataServer::SetPlayState(protocol::PlayState state) {
  if (state == state_) {
    Log("already %s", StateName(state));
    return;
  }
  if (state_ == protocol::PlayState::Playing) {
    // The play time stops where the last block sent ends: sending takes time of its own, and a
    // clock read after it would count samples that were never sent.
    const double playedSeconds = PlaySeconds();
    // Has to run while state_ is still Playing, because TimeOfPlaySeconds stamps blocks from the
    // epoch only in that state.
    EmitDueAt(playedSeconds);
    playedSeconds_ = playedSeconds;
  }
  state_ = state;
  if (state == protocol::PlayState::Stopped) {
    // Play time and source go back to the start together, since what is due is found by comparing
    // the two. Pausing leaves both where they are.
    playedSeconds_ = 0;
    RewindSource();
  }
  if (state == protocol::PlayState::Playing) StartPlayClock();
  Log("%s", StateName(state));
  std::vector<uint8_t> frame;
  protocol::EncodePlayState(frame, state);
  // Sent last, so clients get the blocks due before the change ahead of the news of it.
  out_.ToAll(frame);
}

void DataServer::ExecuteEvent(const Command& cmd) {
  if (cmd.hasChannel && !(replay_ ? replay_->Has(cmd.channelId) : source_.Has(cmd.channelId)))
    return Log("event: no channel %d", cmd.channelId);
  SourceEvent e;
  // Stamped with the present UTC time and not with play time, so an event given while paused or
  // stopped carries the moment it was entered.
  e.timeNs = UtcNowNs();
  e.hasChannel = cmd.hasChannel;
  e.channelId = cmd.channelId;
  e.text = cmd.name;
  if (cmd.hasChannel)
    Log("event on channel %d: \"%s\"", cmd.channelId, cmd.name.c_str());
  else
    Log("event: \"%s\"", cmd.name.c_str());
  out_.SendEvent(e);
}

// Carries out one command; origin (operator or scenario) is used only in the text that dropped
// clients receive. Commands that change a channel alter the source first and tell the clients only
// if that worked, so a refused command sends no frame.
void DataServer::Execute(const Command& cmd, const char* origin) {
  using K = Command::Kind;
  std::vector<uint8_t> frame;
  auto emit = [this](const SourceBlock& block) { SendSourceBlock(block); };
  if (RefusedWhileReplaying(cmd)) return;
  switch (cmd.kind) {
    case K::Play:
      return SetPlayState(protocol::PlayState::Playing);
    case K::Pause:
      return SetPlayState(protocol::PlayState::Paused);
    case K::Stop:
      return SetPlayState(protocol::PlayState::Stopped);
    case K::Add:
      if (!source_.Add({cmd.channelId, cmd.name, cmd.sampleRate, cmd.waveform}, PlaySeconds()))
        return Log("add: channel %d exists already", cmd.channelId);
      Log("channel %d added: \"%s\" %g Hz", cmd.channelId, cmd.name.c_str(), cmd.sampleRate);
      return out_.ChannelAdded(
          {cmd.channelId, cmd.name, cmd.sampleRate, cmd.waveform, kSyntheticUnit});
    case K::Remove:
      if (!source_.Remove(cmd.channelId)) return Log("remove: no channel %d", cmd.channelId);
      Log("channel %d removed", cmd.channelId);
      protocol::EncodeChannelRemoved(frame, cmd.channelId);
      return out_.ToAll(frame);
    case K::Rename:
      if (!source_.Rename(cmd.channelId, cmd.name))
        return Log("rename: no channel %d", cmd.channelId);
      Log("channel %d renamed \"%s\"", cmd.channelId, cmd.name.c_str());
      protocol::EncodeChannelRenamed(frame, cmd.channelId, cmd.name);
      return out_.ToAll(frame);
    case K::Rate:
      // Checked before anything is sent, so an unknown id neither brings blocks forward nor
      // reaches the clients.
      if (!source_.Has(cmd.channelId)) return Log("rate: no channel %d", cmd.channelId);
      // What is due at the old rate goes out before the change.
      if (state_ == protocol::PlayState::Playing) source_.EmitDue(PlaySeconds(), emit);
      source_.SetRate(cmd.channelId, cmd.sampleRate, PlaySeconds());
      Log("channel %d rate %g Hz", cmd.channelId, cmd.sampleRate);
      protocol::EncodeSampleRateChanged(frame, cmd.channelId, cmd.sampleRate);
      return out_.ToAll(frame);
    case K::Burst:
      Log("burst of %u blocks", cmd.count);
      return source_.EmitBurst(cmd.count, PlaySeconds(), emit);
    case K::Drop: {
      Log("dropping every client");
      // Each client first gets what was sent before the drop.
      const std::string why = std::string("dropped by the ") + origin;
      // End may close a client at once, but OnClosed only posts the removal from the map, so the
      // iteration stays valid.
      for (const auto& entry : connections_)
        entry.second->End(protocol::ConnectionEndReason::Dropped, why, false);
      return;
    }
    case K::Event:
      return ExecuteEvent(cmd);
    case K::Quit:
      return Shutdown("quit");
    case K::List:
      return ListState();
    case K::Help:
      std::fputs(CommandHelpText(), stdout);
      std::fflush(stdout);
      return;
    case K::Sleep:
    case K::WaitClients:
      return Log("sleep and wait-clients belong in scenario files");
  }
}

void DataServer::ExecuteConsoleLine(const std::string& line) {
  // Once shutdown has begun, the timers are cancelled and the connections are ending, so a late
  // line is ignored.
  if (shuttingDown_) return;
  Command command;
  std::string error;
  switch (ParseCommand(line, command, error)) {
    case ParseResult::Blank:
      return;
    case ParseResult::Error:
      return Log("%s (type help)", error.c_str());
    case ParseResult::Command:
      return Execute(command, "operator");
  }
}

void DataServer::ListState() const {
  std::printf("%s, play time %.3f s\n", StateName(state_), PlaySeconds());
  if (replay_) std::printf("  replaying %s\n", options_.replayFile.c_str());
  // Only synthetic channels have a waveform to show; for a recording or LSL streams that column
  // stays empty.
  for (const ChannelConfig& c : ChannelList())
    std::printf("  channel %d \"%s\" %g Hz %s\n", c.id, c.name.c_str(), c.sampleRate,
                replay_ || lsl_ ? "" : protocol::WaveformName(c.waveform));
  for (const auto& entry : connections_)
    std::printf("  client %llu %s %s, %u bytes queued\n", (unsigned long long)entry.first,
                entry.second->peer().c_str(), entry.second->active() ? "active" : "hand-shake",
                unsigned(entry.second->queuedBytes()));
  std::fflush(stdout);
}

// Runs steps until one has to wait, then returns. A sleep is resumed by its timer and wait-clients
// by OnHello; both call this method again, and it goes on from scenarioNext_.
void DataServer::RunScenario() {
  while (!shuttingDown_ && scenarioNext_ < scenario_.size()) {
    // The index moves on before the step runs, so a resumed scenario continues after the sleep or
    // wait instead of repeating it.
    const Command& step = scenario_[scenarioNext_++];
    if (step.kind == Command::Kind::Sleep) {
      scenarioTimer_.expires_after(std::chrono::milliseconds(step.count));
      scenarioTimer_.async_wait([this](asio::error_code ec) {
        if (!ec) RunScenario();
      });
      return;
    }
    if (step.kind == Command::Kind::WaitClients) {
      // With enough clients already active the scenario goes straight on. A count of 0 also passes
      // here, so waitingForClients_ is not set to 0, its value for no wait.
      if (ActiveClients() < step.count) {
        waitingForClients_ = step.count;
        return;
      }
      continue;
    }
    Execute(step, "scenario");
  }
}

// Armed again only after a tick's work is done, so ticks do not pile up behind a slow one. A late
// tick loses no play time, because what is due follows from PlaySeconds and not from the number of
// ticks.
void DataServer::ScheduleTick() {
  tickTimer_.expires_after(kTickPeriod);
  tickTimer_.async_wait([this](asio::error_code ec) {
    if (!ec && !shuttingDown_) OnTick();
  });
}

void DataServer::OnTick() {
  if (state_ == protocol::PlayState::Playing && !options_.flood) EmitDue();
  // Tested after EmitDue, so the recording's last blocks have been queued before the state
  // changes. Without quitAtEnd the server stays up, rewound, and play starts the recording again.
  if (state_ == protocol::PlayState::Playing && replay_ && replay_->Finished()) {
    Log("end of the recording");
    SetPlayState(protocol::PlayState::Stopped);
    if (options_.quitAtEnd)
      return Shutdown("end of the recording", protocol::ConnectionEndReason::EndOfReplay);
  }
  const auto now = Clock::now();
  std::vector<uint8_t> heartbeat;
  protocol::EncodeHeartbeat(heartbeat);
  for (const auto& entry : connections_) {
    Connection& c = *entry.second;
    // Any frame sent renews lastSend, so a heartbeat goes only to a client that has been sent
    // nothing for a whole interval.
    if (c.active() && now - c.lastSend() >= kHeartbeatInterval) c.Send(heartbeat);
    if (c.handshaking() && now - c.accepted() >= kHelloTimeout) c.Close("no hello within 5 s");
  }
  ScheduleTick();
}

void DataServer::ScheduleBeacon() {
  beaconTimer_.expires_after(std::chrono::milliseconds(options_.beaconIntervalMs));
  beaconTimer_.async_wait([this](asio::error_code ec) {
    if (ec || shuttingDown_) return;
    SendBeacon(false);
    ScheduleBeacon();
  });
}

void DataServer::SendBeacon(bool goodbye) {
  // The socket is not open when beacons are switched off, nor after Shutdown has closed it.
  if (!beaconSocket_.is_open()) return;
  std::vector<uint8_t> datagram;
  if (!protocol::EncodeBeacon(datagram, options_.name, port_, goodbye)) return;
  for (const auto& destination : beaconDestinations_) {
    asio::error_code ec;
    // The error is ignored: one destination that cannot be reached must not keep the beacon from
    // the others, and the next beacon tries it again.
    beaconSocket_.send_to(asio::buffer(datagram), destination, 0, ec);
  }
  // Looked up at every beacon: a network that comes up later (a cable plugged in) is heard too.
  if (!options_.beaconLan) return;
  for (const asio::ip::address_v4& network : LocalNetworkBroadcasts()) {
    asio::error_code ec;
    // Local networks are addressed on the default discovery port; the ports given with the
    // configured destinations apply to those alone.
    const asio::ip::udp::endpoint destination(network, protocol::kDefaultDiscoveryPort);
    beaconSocket_.send_to(asio::buffer(datagram), destination, 0, ec);
  }
}

void DataServer::PrepareFloodRound() {
  floodRound_.clear();
  floodRoundTimed_.clear();
  floodTimeOffsets_.clear();
  floodBlockSizes_.clear();
  floodSamplesPerRound_ = 0;
  std::vector<double> samples;
  for (const ChannelConfig& config : source_.Channels()) {
    const uint32_t n = source_.BlockSize(config.sampleRate);
    samples.resize(n);
    protocol::FillSynthetic(
        {options_.seed, uint32_t(config.id), config.sampleRate, config.waveform}, 0, samples.data(),
        n);
    protocol::EncodeDataBlock(floodRound_, config.id, samples.data(), n);
    // Taken before the BlockTime is appended, so the offset points at that frame; its zeros are
    // placeholders that FloodRefill overwrites before each send.
    floodTimeOffsets_.push_back(floodRoundTimed_.size());
    protocol::EncodeBlockTime(floodRoundTimed_, 0, 0);
    protocol::EncodeDataBlock(floodRoundTimed_, config.id, samples.data(), n);
    floodBlockSizes_.push_back(n);
    floodSamplesPerRound_ += n;
  }
}

// A 1.1 client's rounds carry the index each block has in the connection's flood and the time it
// is queued: the flood has no schedule of its own. One refill queues up to the low watermark's
// worth: Send writes as it goes, so a queue level alone would not end the loop while the client
// keeps up.
void DataServer::FloodRefill(Connection& c) {
  // Without channels the round has no bytes, so queued would not grow and the loop below would not
  // end.
  if (floodRound_.empty()) return;
  FloodClient& client = floodClients_[c.id()];
  const std::vector<uint8_t>& round = c.sessionFrames() ? floodRoundTimed_ : floodRound_;
  std::vector<uint8_t> frame;
  size_t queued = c.queuedBytes();
  // queued starts at the present queue level and only grows: with an empty queue and rounds of
  // 800,000 bytes it passes 2,097,152 after three rounds. The second condition stops before a
  // round that would exceed the client's own bound, for which Send would cut it off.
  while (c.open() && queued < kFloodLowWatermark &&
         c.queuedBytes() + round.size() <= options_.maxQueueBytes) {
    if (c.sessionFrames()) {
      const int64_t now = UtcNowNs();
      for (size_t i = 0; i < floodTimeOffsets_.size(); ++i) {
        frame.clear();
        // The index is the number of rounds already sent times the block size: after 3 rounds of
        // 100 samples the next block starts at 300.
        protocol::EncodeBlockTime(frame, client.rounds * floodBlockSizes_[i], now);
        // Writes over the old BlockTime in place, so the frame must have the same length whatever
        // its values. The buffer is shared by all 1.1 clients; rounds already queued are
        // unaffected because Connection copies the bytes it is given.
        std::copy(frame.begin(), frame.end(), floodRoundTimed_.begin() + floodTimeOffsets_[i]);
      }
    }
    // False means that the client was cut off or is ending, so the round is not counted.
    if (!c.Send(round)) return;
    ++client.rounds;
    queued += round.size();
  }
}

uint64_t DataServer::FloodSamplesWritten(const Connection& c) const {
  auto it = floodClients_.find(c.id());
  const size_t roundBytes = c.sessionFrames() ? floodRoundTimed_.size() : floodRound_.size();
  if (it == floodClients_.end() || roundBytes == 0) return 0;
  // The division counts whole rounds only: 2,500,000 bytes since startBytes at 800,000 bytes a
  // round make 3 rounds, and at 150 samples each 450 samples. It has to come before the
  // multiplication.
  return (c.bytesWritten() - it->second.startBytes) / roundBytes * floodSamplesPerRound_;
}

void DataServer::ReportFlood() {
  if (!options_.flood || !floodStarted_) return;
  uint64_t samples = floodSamplesDone_;
  bool stillFlooding = false;
  for (const auto& entry : connections_) {
    // The samples of a closed client were already added in OnClosed, so counting it here while it
    // waits for removal would count them twice.
    if (!floodClients_.count(entry.first) || !entry.second->open()) continue;
    stillFlooding = true;
    samples += FloodSamplesWritten(*entry.second);
  }
  // From the first flooded hand-shake to now, or to the end of the last flooded connection.
  const Clock::time_point end = stillFlooding ? Clock::now() : floodLastClose_;
  const double seconds = std::chrono::duration<double>(end - floodStart_).count();
  std::printf("flood: %llu samples in %.3f s, %.0f samples/s\n", (unsigned long long)samples,
              seconds, seconds > 0 ? double(samples) / seconds : 0.0);
  std::fflush(stdout);
}

void DataServer::Shutdown(const char* why, protocol::ConnectionEndReason reason) {
  if (shuttingDown_) return;
  // Set before anything is stopped, so handlers already queued see it and start no new accept,
  // tick or beacon. It also makes a second call return at once.
  shuttingDown_ = true;
  Log("shutting down: %s", why);
  if (lsl_) lsl_->Stop();
  // Reported before the connections are ended, so clients still being flooded count up to this
  // moment.
  ReportFlood();
  // The port refuses before the goodbye goes out: a component checks it before believing one.
  asio::error_code ec;
  acceptor_.close(ec);
  acceptRetryTimer_.cancel();
  if (options_.beacons) SendBeacon(true);
  beaconSocket_.close(ec);
  // A pending wait would keep the io_context running, so each one is cancelled; the connections'
  // own work then goes on until they have closed.
  tickTimer_.cancel();
  beaconTimer_.cancel();
  scenarioTimer_.cancel();
  durationTimer_.cancel();
  signals_.cancel();
  // What is queued still goes out, within a deadline for clients that do not read; a flood's
  // queue is only more of the same.
  const std::string text = reason == protocol::ConnectionEndReason::ShuttingDown
                               ? std::string("shutting down: ") + why
                               : std::string(why);
  // In flood mode the last argument drops what is queued; otherwise clients get their queued
  // frames first. The map is not changed during the loop, as OnClosed only posts its removals.
  for (const auto& entry : connections_) entry.second->End(reason, text, options_.flood);
}

}  // namespace server
