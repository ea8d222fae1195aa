/*
 * Takes LSL streams from discovery to removal. Resolver rounds reach OnFound, which starts a
 * Stream for each new identity it can serve, refreshes the known ones, then removes those gone and
 * joins ended threads. A stream's thread reports through Post: OnReady first, then OnChunk or
 * OnIdle after its pulls, and OnLost when liblsl gives up. These calls name the stream by serial,
 * so one that arrives after the removal finds nothing and is dropped. Chunks become blocks through
 * the assembler, or one event per sample. Start reads the clock pair behind all time conversion
 * before it starts a thread.
 */
#include "server/lsl/LslSource.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "protocol/Protocol.h"
#include "server/Log.h"

namespace server::lsl {
namespace {

constexpr double kResolverForgetSeconds = 3.0;  // liblsl drops a stream this long unanswered
constexpr auto kResolvePeriod = std::chrono::milliseconds(500);
constexpr double kPullTimeout = 0.05;  // seconds: a chunk about every 50 ms
constexpr double kFullInfoTimeout = 5.0;
constexpr double kFirstCorrectionTimeout = 2.0;
constexpr auto kCorrectionPeriod = std::chrono::seconds(1);
constexpr auto kSilentAfter = std::chrono::seconds(1);  // a regular stream's silence is logged
constexpr int32_t kInletBufferSeconds = 30;  // liblsl keeps this much if the pull falls behind
constexpr uint32_t kMaxResults = 1024;
constexpr size_t kMaxChunkValues = size_t(1) << 18;  // 2 MiB of doubles a chunk at most
// Samples a pull for string streams and for numeric streams of irregular rate, which have no rate
// to size a chunk by.
constexpr size_t kMaxMarkerChunk = 256;
constexpr size_t kMaxEventText = protocol::kMaxEventTextLength;

// A null becomes an empty string, since building a std::string from a null pointer is undefined.
std::string Text(const char* s) { return s ? s : ""; }

// Leaves `info` to the caller, who still has to destroy it. Labels and units are not filled here;
// they come later with the full description, through OnReady.
StreamDescription Describe(const LslApi& api, StreamInfo info) {
  StreamDescription d;
  d.name = Text(api.get_name(info));
  d.type = Text(api.get_type(info));
  d.sourceId = Text(api.get_source_id(info));
  d.uid = Text(api.get_uid(info));
  d.hostname = Text(api.get_hostname(info));
  d.channelCount = api.get_channel_count(info);
  d.format = static_cast<LslFormat>(api.get_channel_format(info));
  d.nominalRate = api.get_nominal_srate(info);
  return d;
}

// desc/channels/channel: each channel's label and unit, in order.
void ReadChannelDescription(const LslApi& api, StreamInfo full, std::vector<std::string>& labels,
                            std::vector<std::string>& units) {
  Xml channels = api.child(api.get_desc(full), "channels");
  if (!channels || api.empty(channels)) return;
  for (Xml ch = api.child(channels, "channel"); ch && !api.empty(ch);
       ch = api.next_sibling_n(ch, "channel")) {
    // Both lists grow for each channel element, with an empty string where the text is null, so
    // that labels[i] and units[i] speak of the same channel. Their length follows the description,
    // not the stream's channel count.
    labels.push_back(Text(api.child_value_n(ch, "label")));
    units.push_back(Text(api.child_value_n(ch, "unit")));
  }
}

std::string NumberText(double v) {
  char buf[32];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double, whatever the locale: 500.0 gives "500". 32 characters hold any double in this form.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string ChannelCount(int32_t n) {
  return std::to_string(n) + (n == 1 ? " channel" : " channels");
}

std::string IdRange(int32_t first, int32_t count) {
  return count == 1 ? "id " + std::to_string(first)
                    : "ids " + std::to_string(first) + " to " + std::to_string(first + count - 1);
}

}  // namespace

// The stream's thread keeps a plain pointer to this object, so it must stay at its address until
// that thread is joined; moving the unique_ptr from streams_ to retired_ keeps it there. `stop`
// and `finished` are atomic because they are the fields through which the two threads signal each
// other directly.
struct LslSource::Stream {
  uint64_t serial = 0;
  StreamDescription d;
  StreamKeys keys;
  StreamUse use = StreamUse::Channels;
  int32_t firstId = -1;  // channels only
  std::unique_ptr<LslBlockAssembler> assembler;
  bool ready = false;  // announced
  // lastSample moves when a chunk is handled, lastListed when a resolver round lists the stream.
  // Both start at the time of serving, so a new stream has the full forget time to show itself.
  Clock::time_point lastSample, lastListed;
  bool silent = false;  // its silence has been logged
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::thread thread;
};

LslSource::LslSource(asio::io_context& io, const LslApi& api, LslSettings settings,
                     LslOutput output)
    : io_(io),
      api_(api),
      settings_(std::move(settings)),
      output_(std::move(output)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

LslSource::~LslSource() { Stop(); }

// What the streams' threads hand over waits in one queue, and the server's thread takes one item
// a turn: a handler posted per chunk would let a backlog of chunks run ahead of the sockets'
// write completions, and a client's queue would fill with the whole backlog at once.
void LslSource::Post(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(handOverMutex_);
  handOver_.push_back(std::move(f));
  // At most one TakeHandedOver is waiting at any time. Three items posted in a row give one
  // handler, which takes the first and posts itself again for the second, and so on.
  if (handOverPosted_) return;
  handOverPosted_ = true;
  // The handler holds its own reference to the flag, so it can still read it when it runs after
  // the source is destroyed; `this` is touched only if the flag is true.
  asio::post(io_, [this, alive = alive_] {
    if (*alive) TakeHandedOver();
  });
}

void LslSource::TakeHandedOver() {
  std::function<void()> f;
  bool more;
  {
    std::lock_guard<std::mutex> lock(handOverMutex_);
    // The queue holds at least one item here: a handler is posted only after a push or when items
    // were left, and nothing else removes them.
    f = std::move(handOver_.front());
    handOver_.pop_front();
    more = !handOver_.empty();
    // While items are left the flag stays set, so a Post that comes in between only queues its
    // item and does not start a second chain of handlers.
    handOverPosted_ = more;
  }
  // Runs outside the lock, so the streams' threads can go on handing over while a handler works.
  f();
  if (more)
    asio::post(io_, [this, alive = alive_] {
      if (*alive) TakeHandedOver();
    });
}

bool LslSource::Start() {
  // The server's clock and liblsl's, read as close together as possible.
  anchorLsl_ = api_.local_clock();
  anchorUtcNs_ = UtcNowNs();
  Resolver resolver =
      settings_.query.empty()
          ? api_.create_continuous_resolver(kResolverForgetSeconds)
          : api_.create_continuous_resolver_bypred(settings_.query.c_str(), kResolverForgetSeconds);
  if (!resolver) {
    Log("LSL: liblsl refused to look for streams%s%s", settings_.query.empty() ? "" : " matching ",
        settings_.query.c_str());
    return false;
  }
  Log("LSL: liblsl %d from %s, looking for %s%s", api_.library_version(), api_.path.c_str(),
      settings_.query.empty() ? "every stream" : "streams matching ", settings_.query.c_str());
  // The resolver belongs to the thread from here on, which destroys it when its loop ends.
  resolverThread_ = std::thread([this, resolver] { ResolverThread(resolver); });
  return true;
}

void LslSource::Stop() {
  {
    // Set under the mutex so that the resolver thread cannot test the flag, miss the change and
    // then sleep through the notification. A second call, such as the destructor's after an
    // explicit Stop, returns here.
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  *alive_ = false;
  stopSignal_.notify_all();
  if (resolverThread_.joinable()) resolverThread_.join();
  // Every thread is told to stop before the first join, so their last pulls run out side by side
  // and the waits do not add up.
  for (auto& entry : streams_) entry.second->stop = true;
  for (auto& s : retired_) s->stop = true;
  for (auto& entry : streams_)
    if (entry.second->thread.joinable()) entry.second->thread.join();
  JoinFinished(true);
}

int64_t LslSource::ServerTimeNs(double lslTime) const {
  // With anchors of 100.0 s and 5000000000 ns, an LSL time of 100.25 gives 5250000000 ns. Only the
  // difference goes through a double: nanoseconds since 1970 are by now too large for a double to
  // hold each one exactly.
  return anchorUtcNs_ + std::llround((lslTime - anchorLsl_) * 1e9);
}

std::string LslSource::Describe(const Stream& s) const {
  std::string text = "LSL stream \"" + s.d.name + "\"";
  if (s.use == StreamUse::Channels) text += " (" + IdRange(s.firstId, s.d.channelCount) + ")";
  return text;
}

// --- threads of the source -----------------------------------------------------------------

void LslSource::ResolverThread(Resolver resolver) {
  std::vector<StreamInfo> buffer(kMaxResults);
  std::unique_lock<std::mutex> lock(stopMutex_);
  while (!stopping_) {
    // The mutex is held only for the loop's test and the wait. Querying liblsl without it lets
    // Stop set its flag at once.
    lock.unlock();
    const int32_t n = api_.resolver_results(resolver, buffer.data(), kMaxResults);
    std::vector<Found> found;
    for (int32_t i = 0; i < n; ++i) found.push_back({lsl::Describe(api_, buffer[i]), buffer[i]});
    // What the server's thread does not take is destroyed there, or here when it has stopped.
    auto pending = std::make_shared<std::vector<Found>>(std::move(found));
    asio::post(io_, [this, alive = alive_, pending] {
      if (*alive) OnFound(std::move(*pending));
    });
    lock.lock();
    // Half a second between rounds, cut short as soon as Stop notifies.
    stopSignal_.wait_for(lock, kResolvePeriod, [this] { return stopping_; });
  }
  lock.unlock();
  api_.destroy_continuous_resolver(resolver);
}

void LslSource::StreamThread(Stream* stream, StreamInfo info) {
  PullUntilStopped(stream, info);
  // Set on every way out of PullUntilStopped, also when no inlet could be opened, so that
  // JoinFinished can join this thread without a real wait.
  stream->finished = true;
}

// Opens the stream's inlet, announces what its full description says and pulls its chunks.
void LslSource::PullUntilStopped(Stream* stream, StreamInfo info) {
  const StreamDescription& d = stream->d;  // not changed while the thread runs
  const uint64_t serial = stream->serial;
  Inlet inlet = api_.create_inlet(info, kInletBufferSeconds, 0, 1);
  // Destroyed before the inlet is checked, so both the failing and the normal path give it back.
  api_.destroy_streaminfo(info);
  if (!inlet) {
    Post([this, serial] { OnLost(serial, "liblsl could not open an inlet"); });
    return;
  }
  int32_t ec = 0;
  std::vector<std::string> labels, units;
  // What the resolver returns lacks the desc element, so the labels need this extra request. If it
  // times out, the stream is still announced, with empty lists.
  if (StreamInfo full = api_.get_fullinfo(inlet, kFullInfoTimeout, &ec)) {
    ReadChannelDescription(api_, full, labels, units);
    api_.destroy_streaminfo(full);
  }
  // Must be posted before any chunk: the queue keeps its order, and OnChunk drops what comes
  // before the stream is ready.
  Post([this, serial, labels, units] { OnReady(serial, labels, units); });
  api_.open_stream(inlet, kFullInfoTimeout, &ec);

  // Added to a timestamp of the stream's clock, the correction gives liblsl's clock here.
  double correction = api_.time_correction(inlet, kFirstCorrectionTimeout, &ec);
  // Without a first correction the timestamps are taken as they are until a later measurement
  // succeeds.
  if (ec != kLslNoError) correction = 0;
  auto correctedAt = std::chrono::steady_clock::now();

  const auto channels = size_t(d.channelCount);
  const bool strings = d.format == LslFormat::String;
  // About 20 ms of samples: 20 at 1000 Hz, and 1 at 10 Hz. With many channels the value limit
  // rules: 30000 Hz would give 600 samples, but 1024 channels allow only 262144 / 1024 = 256. The
  // lower bound of 1 keeps the buffers from being empty.
  const size_t perChunk =
      d.nominalRate > 0 && !strings
          ? std::max<size_t>(1, std::min<size_t>(size_t(std::ceil(d.nominalRate * 0.02)),
                                                 kMaxChunkValues / channels))
          : kMaxMarkerChunk;
  std::vector<double> values(strings ? 0 : perChunk * channels);
  std::vector<char*> texts(strings ? perChunk * channels : 0);
  std::vector<double> times(perChunk);
  while (!stream->stop) {
    // Cleared each round so that the tests for a lost stream, here and after the loop, see only
    // the latest pull's result.
    ec = 0;
    size_t samples = 0;
    Chunk chunk;
    if (strings) {
      const unsigned long n =
          api_.pull_chunk_str(inlet, texts.data(), times.data(), (unsigned long)texts.size(),
                              (unsigned long)times.size(), kPullTimeout, &ec);
      // liblsl counts values, not samples: 10 values of a 2-channel stream are 5 samples.
      samples = n / channels;
      for (size_t i = 0; i < samples; ++i) {
        std::vector<std::string> sample;
        for (size_t c = 0; c < channels; ++c) sample.push_back(Text(texts[i * channels + c]));
        chunk.markers.push_back(std::move(sample));
      }
      // liblsl allocates each string it returns. They can be freed now because Text has copied
      // them.
      for (unsigned long i = 0; i < n; ++i) api_.destroy_string(texts[i]);
    } else {
      const unsigned long n =
          api_.pull_chunk_d(inlet, values.data(), times.data(), (unsigned long)values.size(),
                            (unsigned long)times.size(), kPullTimeout, &ec);
      samples = n / channels;
      chunk.values.assign(values.begin(), values.begin() + long(samples * channels));
    }
    if (ec == kLslLostError) break;
    const auto now = std::chrono::steady_clock::now();
    // The sender's clock may drift, so the correction is measured again about once a second. A
    // failed try keeps the old value, and correctedAt moves on all the same, so the short wait is
    // not repeated at every pull.
    if (now - correctedAt >= kCorrectionPeriod) {
      int32_t cec = 0;
      const double c = api_.time_correction(inlet, 0.1, &cec);
      if (cec == kLslNoError) correction = c;
      correctedAt = now;
    }
    if (samples == 0) {
      // An empty pull is reported too, since OnIdle is what sends a half-filled block and notices
      // silence.
      Post([this, serial] { OnIdle(serial); });
      continue;
    }
    chunk.times.assign(times.begin(), times.begin() + long(samples));
    for (double& t : chunk.times) t += correction;
    // std::function needs a copyable callable; sharing the chunk makes copying the handler cheap
    // and leaves the samples where they are.
    auto shared = std::make_shared<Chunk>(std::move(chunk));
    Post([this, serial, shared] { OnChunk(serial, std::move(*shared)); });
  }
  api_.destroy_inlet(inlet);
  if (ec == kLslLostError)
    Post([this, serial, recoverable = !d.sourceId.empty()] {
      OnLost(serial,
             recoverable ? "lost" : "lost; liblsl cannot recover a stream without a source id");
    });
}

// --- the server's thread ---------------------------------------------------------------------

void LslSource::OnFound(std::vector<Found> found) {
  const auto now = Clock::now();
  for (Found& f : found) {
    const StreamKeys keys = KeysOf(f.description);
    auto served = served_.find(keys.identity);
    if (served != served_.end()) {
      // served_ and streams_ are changed together in Serve and Remove, so the serial found here
      // has its entry.
      streams_[served->second]->lastListed = now;
    } else if (!refused_.count(keys.identity) && !ended_.count(keys.identity)) {
      const Classification c = Classify(f.description);
      if (c.use == StreamUse::Refused) {
        // Remembered for the life of the source; otherwise the same refusal would be logged at
        // every resolver round.
        refused_.insert(keys.identity);
        Log("LSL stream \"%s\" (type \"%s\", %s of %s, source id \"%s\", host %s) is not "
            "served: %s",
            f.description.name.c_str(), f.description.type.c_str(),
            ChannelCount(f.description.channelCount).c_str(), FormatName(f.description.format),
            f.description.sourceId.c_str(), f.description.hostname.c_str(), c.reason.c_str());
      } else {
        Serve(f, c, keys);
      }
    }
    // Serve sets f.info to null when a thread takes it over, so this frees just the ones nobody
    // took.
    if (f.info) api_.destroy_streaminfo(f.info);
  }
  // Runs after the loop, so a stream listed in this round counts as listed now.
  CheckGone(now);
  JoinFinished(false);
}

void LslSource::Serve(Found& f, const Classification& c, const StreamKeys& keys) {
  auto s = std::make_unique<Stream>();
  s->serial = nextSerial_++;
  s->d = f.description;
  s->keys = keys;
  s->use = c.use;
  s->lastSample = s->lastListed = Clock::now();
  if (c.use == StreamUse::Channels) {
    // The ids go by keys.ids, not by the identity that served_ uses. The run must be taken before
    // the assembler is made, which numbers its channels from firstId.
    s->firstId = ids_.Assign(keys.ids, s->d.channelCount);
    s->assembler =
        std::make_unique<LslBlockAssembler>(s->firstId, s->d.channelCount, s->d.nominalRate,
                                            SamplesPerBlock(s->d.nominalRate, settings_.blockMs));
  }
  StreamInfo info = f.info;
  f.info = nullptr;  // the stream's thread takes it
  Stream* raw = s.get();
  served_[keys.identity] = s->serial;
  streams_[s->serial] = std::move(s);
  raw->thread = std::thread([this, raw, info] { StreamThread(raw, info); });
}

void LslSource::OnReady(uint64_t serial, std::vector<std::string> labels,
                        std::vector<std::string> units) {
  auto it = streams_.find(serial);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  // Stored first because ChannelNames and ChannelUnits below work from this description.
  s.d.labels = std::move(labels);
  s.d.units = std::move(units);
  s.ready = true;
  const StreamDescription& d = s.d;
  if (s.use == StreamUse::Events) {
    Log("LSL stream \"%s\" (type \"%s\", %s of %s, %s, source id \"%s\", host %s): its "
        "samples become events",
        d.name.c_str(), d.type.c_str(), ChannelCount(d.channelCount).c_str(), FormatName(d.format),
        d.nominalRate > 0 ? (NumberText(d.nominalRate) + " Hz").c_str() : "irregular rate",
        d.sourceId.c_str(), d.hostname.c_str());
    return;
  }
  const std::vector<std::string> names = ChannelNames(d);
  const std::vector<std::string> channelUnits = ChannelUnits(d);
  Log("LSL stream \"%s\" (type \"%s\", %s of %s at %s Hz, source id \"%s\", host %s): "
      "%s",
      d.name.c_str(), d.type.c_str(), ChannelCount(d.channelCount).c_str(), FormatName(d.format),
      NumberText(d.nominalRate).c_str(), d.sourceId.c_str(), d.hostname.c_str(),
      IdRange(s.firstId, d.channelCount).c_str());
  for (int32_t c = 0; c < d.channelCount; ++c) {
    ChannelConfig config;
    config.id = s.firstId + c;
    config.name = names[size_t(c)];
    config.sampleRate = d.nominalRate;
    config.unit = channelUnits[size_t(c)];
    // Added to the list before the callback, so that Channels() already holds the channel when
    // channelAdded runs.
    channels_.push_back(config);
    output_.channelAdded(config);
  }
}

void LslSource::OnChunk(uint64_t serial, Chunk chunk) {
  auto it = streams_.find(serial);
  if (it == streams_.end() || !it->second->ready) return;
  Stream& s = *it->second;
  const auto now = Clock::now();
  // Reported before lastSample is overwritten, as the length of the silence is measured from the
  // old value.
  if (s.silent)
    Log("%s: samples again after %.3f s", Describe(s).c_str(),
        std::chrono::duration<double>(now - s.lastSample).count());
  s.silent = false;
  s.lastSample = now;
  if (s.use == StreamUse::Events) {
    for (size_t i = 0; i < chunk.times.size(); ++i) {
      std::vector<std::string> sample;
      // Only string streams fill markers. For numeric ones each value becomes text: with 2
      // channels, sample 3 takes values[6] and values[7].
      if (!chunk.markers.empty()) {
        sample = std::move(chunk.markers[i]);
      } else {
        for (int32_t c = 0; c < s.d.channelCount; ++c)
          sample.push_back(NumberText(chunk.values[i * size_t(s.d.channelCount) + size_t(c)]));
      }
      SourceEvent e;
      e.timeNs = ServerTimeNs(chunk.times[i]);
      e.text = MarkerText(sample, kMaxEventText);
      output_.event(e);
    }
    return;
  }
  // The assembler calls both sinks before Add returns, so the output gets the block before a gap,
  // the gap's event and the later blocks in that order, and the captured reference to the stream
  // stays valid.
  s.assembler->Add(
      chunk.values.data(), chunk.times.data(), chunk.times.size(),
      [this](int32_t id, const double* v, uint32_t n, uint64_t index, double t) {
        output_.block(id, v, n, index, ServerTimeNs(t));
      },
      [this, &s](const Gap& gap) {
        const double seconds = gap.to - gap.from;
        Log("%s: gap of %.3f s, about %llu samples missing", Describe(s).c_str(), seconds,
            (unsigned long long)gap.missing);
        // One event for the whole stream; its text names the stream's ids.
        SourceEvent e;
        // The event covers the time from when the first missing sample was due to the first sample
        // after the gap.
        e.timeNs = ServerTimeNs(gap.from);
        e.durationNs = std::llround(seconds * 1e9);
        // The duration is rounded to milliseconds for the text: 1.23456 s reads "1.235".
        // durationNs keeps the unrounded length.
        e.text = CleanText(Describe(s) + ": gap of " + NumberText(std::round(seconds * 1e3) / 1e3) +
                               " s, about " + std::to_string(gap.missing) + " samples missing",
                           kMaxEventText);
        output_.event(e);
      });
}

void LslSource::OnIdle(uint64_t serial) {
  auto it = streams_.find(serial);
  if (it == streams_.end() || !it->second->ready) return;
  Stream& s = *it->second;
  // Measured from when the last chunk was handled here, not from its timestamps. With blocks of
  // 100 ms, waiting samples go out after 200 ms.
  const auto silence = Clock::now() - s.lastSample;
  // What waits in a block begun goes out once the stream has sent nothing for two block lengths.
  if (s.assembler && s.assembler->pending() > 0 &&
      silence >= std::chrono::milliseconds(2 * settings_.blockMs))
    s.assembler->Flush([this](int32_t id, const double* v, uint32_t n, uint64_t index, double t) {
      output_.block(id, v, n, index, ServerTimeNs(t));
    });
  // Event streams are left out, as they may be quiet for long by nature. The flag limits the log
  // to one line per silence; OnChunk clears it.
  if (s.use == StreamUse::Channels && !s.silent && silence >= kSilentAfter) {
    s.silent = true;
    Log("%s: no samples for %.1f s; kept while liblsl recovers it, removed after %g s",
        Describe(s).c_str(), std::chrono::duration<double>(silence).count(),
        settings_.forgetSeconds);
  }
}

void LslSource::OnLost(uint64_t serial, const char* why) { Remove(serial, why); }

void LslSource::CheckGone(Clock::time_point now) {
  const auto forget = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(settings_.forgetSeconds));
  std::vector<uint64_t> gone;
  for (const auto& entry : streams_) {
    const Stream& s = *entry.second;
    // Both signs of life must be missing for the whole time: a quiet marker stream stays while it
    // is listed, and a stream that delivers stays even if the resolver does not list it.
    if (now - s.lastSample >= forget && now - s.lastListed >= forget) gone.push_back(entry.first);
  }
  // Serials are collected first because Remove erases from streams_, which would invalidate the
  // loop's iterator.
  for (uint64_t serial : gone) Remove(serial, "gone");
}

void LslSource::Remove(uint64_t serial, const char* why) {
  auto it = streams_.find(serial);
  if (it == streams_.end()) return;
  std::unique_ptr<Stream> s = std::move(it->second);
  streams_.erase(it);
  // Frees the identity, so a stream with a source id that comes back is served as a new one with a
  // new serial.
  served_.erase(s->keys.identity);
  // A stream known by its uid (it has no source id) never comes back: the resolver, which still
  // lists it for a while, must not have it served again.
  if (s->d.sourceId.empty()) ended_.insert(s->keys.identity);
  // Only asks the thread to end. Waiting for it here would hold up the server's thread for the
  // rest of a pull.
  s->stop = true;
  if (s->use == StreamUse::Channels) {
    // Sent before channelRemoved, so the last samples reach channels the server still knows. If
    // the stream was never ready, no chunk was added and this sends nothing.
    s->assembler->Flush([this](int32_t id, const double* v, uint32_t n, uint64_t index, double t) {
      output_.block(id, v, n, index, ServerTimeNs(t));
    });
    if (s->ready) {
      for (int32_t c = 0; c < s->d.channelCount; ++c) {
        const int32_t id = s->firstId + c;
        output_.channelRemoved(id);
      }
      channels_.erase(std::remove_if(channels_.begin(), channels_.end(),
                                     [&](const ChannelConfig& c) {
                                       return c.id >= s->firstId &&
                                              c.id < s->firstId + s->d.channelCount;
                                     }),
                      channels_.end());
    }
    // Given back after the channels are removed, so another stream cannot be assigned ids that are
    // still announced.
    ids_.Release(s->firstId);
  }
  Log("%s removed: %s", Describe(*s).c_str(), why);
  // The object must outlive its thread, so it waits here until JoinFinished has joined it.
  retired_.push_back(std::move(s));
}

// Joins the threads of removed streams that have ended (every one, waiting, when `all`).
void LslSource::JoinFinished(bool all) {
  for (auto it = retired_.begin(); it != retired_.end();) {
    Stream& s = **it;
    // Without `all`, a thread still running is left for a later resolver round. One that has set
    // `finished` has only its return left, so the join is brief.
    if (!all && !s.finished && s.thread.joinable()) {
      ++it;
      continue;
    }
    if (s.thread.joinable()) s.thread.join();
    it = retired_.erase(it);
  }
}

}  // namespace server::lsl
