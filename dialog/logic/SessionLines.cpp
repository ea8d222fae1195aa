/*
 * Turns the events of one connection into JSON lines and keeps, per channel, the file state and
 * sample count that those lines quote. Add gathers the finished lines in one string, which Pending
 * shows and Taken shortens, while WholeLinesFor tells how much of it to write at a time. Block
 * makes a line only when the channel's TimePointRule asks for one, with the server time that
 * NextBlockTime left for it beforehand. Connection and End both clear the channels, so counts
 * never pass from one connection to the next, but lines still pending survive.
 */
#include "dialog/logic/SessionLines.h"

#include "dialog/logic/JsonText.h"
#include "dialog/logic/NumberText.h"

namespace dumper {

namespace {

const char* FormText(bool bBinary) { return bBinary ? "binary" : "text"; }

const char* PlayStateText(PlayState state) {
  switch (state) {
    case PlayState::kPlaying:
      return "playing";
    case PlayState::kPaused:
      return "paused";
    // Leaves the switch for the common return, so a value outside the enumerators gets a text too.
    case PlayState::kStopped:
      break;
  }
  return "stopped";
}

const char* EndReasonText(EndReason reason) {
  switch (reason) {
    case EndReason::kDisconnect:
      return "disconnect";
    case EndReason::kServer:
      return "server";
    case EndReason::kLost:
      break;
  }
  return "lost";
}

}  // namespace

void SessionLines::Add(std::string line, bool bUrgent) {
  // Lines go out in the order they were added, so an urgent line also brings forward the ordinary
  // ones waiting before it.
  m_pending.append(line);
  // A later ordinary line must not cancel the urgency of one still pending.
  m_bUrgent = m_bUrgent || bUrgent;
}

bool SessionLines::TakeUrgent() {
  const bool bUrgent = m_bUrgent;
  m_bUrgent = false;
  return bUrgent;
}

// The pointer stays valid while other channels are added, as std::map does not move its entries;
// clearing m_channels ends it.
SessionLines::ChannelState* SessionLines::Find(std::int32_t id) {
  const auto it = m_channels.find(id);
  return it == m_channels.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> SessionLines::Count(std::int32_t id) const {
  const auto it = m_channels.find(id);
  if (it == m_channels.end()) return std::nullopt;
  return it->second.count;
}

// {"<id>":<count>,...} of every channel that has or had a dump file, by id.
std::string SessionLines::Counts() const {
  std::string json = "{";
  for (const auto& [id, channel] : m_channels) {
    if (channel.file == ChannelState::File::kNone) continue;
    // Before the first entry the text is just the opening brace, so a length above 1 means a comma
    // is due. Testing the loop position would fail when the first channels are skipped.
    if (json.size() > 1) json.push_back(',');
    std::string key;
    AppendDecimal(key, id);
    AppendJsonString(json, key);
    json.push_back(':');
    AppendUnsigned(json, channel.count);
  }
  json.push_back('}');
  return json;
}

void SessionLines::Connection(const ConnectionFacts& facts, std::int64_t receiveNs) {
  // A new connection begins with no channels; what was pending of an earlier one stays first.
  m_channels.clear();
  Add(JsonLine("connection", receiveNs)
          .Text("server", facts.server)
          .OptText("address", facts.address)
          .OptText("protocol", facts.protocol)
          .Text("utc", FormatUtcMillis(facts.utcNs))
          .Int("local_offset_min", facts.localOffsetMinutes)
          .Text("stamp", facts.stamp)
          .OptText("dumper", facts.dumperVersion)
          .Text("form", FormText(facts.bBinary))
          .End(),
      true);
}

void SessionLines::Channel(std::int32_t id, std::string_view name, double sampleRate,
                           const ChannelFile& file, std::int64_t receiveNs) {
  // An id announced again starts afresh: count, rule and block notes are all replaced, where
  // emplace would have kept the old ones.
  ChannelState& channel = m_channels.insert_or_assign(id, ChannelState(sampleRate)).first->second;
  JsonLine line("channel", receiveNs);
  line.Int("id", id).Text("name", name).Number("rate", sampleRate).OptText("file", file.name);
  if (file.name) {
    channel.file = ChannelState::File::kOpen;
    // The starting note: at the length the file had when opened, none of this channel's samples
    // are in it. WriteFailed falls back on it when no block is known to be whole.
    channel.written.emplace_back(file.fileOffset, 0);
    line.Unsigned("file_offset", file.fileOffset);
  } else {
    line.Text("file_error", file.error);
  }
  Add(line.Text("form", FormText(file.bBinary)).End());
}

void SessionLines::Unit(std::int32_t id, std::string_view unit, std::int64_t receiveNs) {
  Add(JsonLine("unit", receiveNs).Int("id", id).Text("unit", unit).End());
}

void SessionLines::NextBlockTime(std::int32_t id, const BlockTime& time, std::uint32_t nCount) {
  ChannelState* pChannel = Find(id);
  if (!pChannel) return;
  // Replaces a time still waiting, so only the latest announcement counts.
  pChannel->nextTime = time;
  pChannel->nextTimeCount = nCount;
}

void SessionLines::Block(std::int32_t id, std::uint32_t nCount, bool bInFile,
                         std::uint64_t fileBytes, std::uint64_t wholeBytes,
                         std::int64_t receiveNs) {
  ChannelState* pChannel = Find(id);
  if (!pChannel) return;
  ChannelState& channel = *pChannel;
  // The time belongs to this block only when it announced this block.
  std::optional<BlockTime> time;
  if (channel.nextTime && channel.nextTimeCount == nCount) time = channel.nextTime;
  // Dropped even when the counts differ, or a stale time could be matched to a later block of the
  // same size.
  channel.nextTime.reset();

  // One way: only a new Channel call for the id opens it again. A channel that never had a file is
  // kNone and goes on counting.
  if (channel.file == ChannelState::File::kOpen && !bInFile)
    channel.file = ChannelState::File::kGone;
  if (channel.file == ChannelState::File::kGone) return;

  // The count before this block is the index of its first sample, which is what the time line
  // names.
  const std::uint64_t sample = channel.count;
  channel.count += nCount;
  if (channel.file == ChannelState::File::kOpen) {
    channel.written.emplace_back(fileBytes, channel.count);
    // Drops a note only when the one after it is whole too, so the front stays the last whole one.
    // With notes at 0, 100, 200 and 300 bytes and 250 whole, the notes at 200 and 300 remain.
    while (channel.written.size() > 1 && channel.written[1].first <= wholeBytes) {
      channel.written.pop_front();
    }
  }
  // Asked for every counted block, with or without a time, because the rule also updates its
  // prediction of the next server index here.
  const PointWhy why = channel.rule.Decide(sample, time, nCount, receiveNs);
  if (why == PointWhy::kNone) return;
  JsonLine line("time", receiveNs);
  line.Int("id", id).Unsigned("sample", sample);
  if (time) {
    line.Unsigned("server_index", time->serverIndex).Int("server_ns", time->serverNs);
  } else {
    line.Null("server_index").Null("server_ns");
  }
  Add(line.Text("why", PointWhyText(why)).End());
}

void SessionLines::Play(PlayState state, std::int64_t receiveNs) {
  // Pausing and stopping mark the channels as well; the point itself waits for the next block,
  // whenever that comes.
  for (auto& entry : m_channels) entry.second.rule.NotePlayStateChange();
  Add(JsonLine("play", receiveNs).Text("state", PlayStateText(state)).Raw("counts", Counts()).End(),
      true);
}

void SessionLines::Rename(std::int32_t id, std::string_view name, std::int64_t receiveNs) {
  JsonLine line("rename", receiveNs);
  line.Int("id", id).Text("name", name);
  const std::optional<std::uint64_t> count = Count(id);
  count ? line.Unsigned("count", *count) : line.Null("count");
  Add(line.End());
}

void SessionLines::Rate(std::int32_t id, double sampleRate, std::int64_t receiveNs) {
  // The rule is told only for a known channel, but the line is written either way, with a null
  // count for an unknown one.
  if (ChannelState* pChannel = Find(id)) pChannel->rule.NoteRateChange(sampleRate);
  JsonLine line("rate", receiveNs);
  line.Int("id", id).Number("rate", sampleRate);
  const std::optional<std::uint64_t> count = Count(id);
  count ? line.Unsigned("count", *count) : line.Null("count");
  Add(line.End());
}

void SessionLines::Removed(std::int32_t id, std::int64_t receiveNs) {
  // The channel stays: its file is still open, and blocks for its id still go there.
  JsonLine line("removed", receiveNs);
  line.Int("id", id);
  const std::optional<std::uint64_t> count = Count(id);
  count ? line.Unsigned("count", *count) : line.Null("count");
  Add(line.End());
}

void SessionLines::Form(bool bBinary, std::int64_t receiveNs) {
  Add(JsonLine("form", receiveNs).Text("form", FormText(bBinary)).Raw("counts", Counts()).End(),
      true);
}

void SessionLines::WriteFailed(std::optional<std::int32_t> id, std::string_view file,
                               std::string_view error, std::optional<std::uint64_t> bytesOnDisk,
                               std::int64_t receiveNs) {
  ChannelState* pChannel = id ? Find(*id) : nullptr;
  JsonLine line("write_error", receiveNs);
  id ? line.Int("id", *id) : line.Null("id");
  line.Text("file", file).Text("error", error);
  // Only an open file gives a count back. A second failure reported for the same channel finds
  // kGone and writes null, leaving the corrected count alone.
  if (pChannel && pChannel->file == ChannelState::File::kOpen) {
    // What the file keeps: the samples up to the last block that lies whole within its size.
    std::uint64_t kept = pChannel->written.empty() ? 0 : pChannel->written.front().second;
    if (bytesOnDisk) {
      for (const auto& [bytes, count] : pChannel->written) {
        // Notes are in block order, so the last match wins: with (200, 20), (300, 30), (400, 40)
        // and 350 bytes on disk, 30 samples are kept.
        if (bytes <= *bytesOnDisk) kept = count;
      }
    }
    // Stored back so that later lines quote the corrected count, not the samples that were lost.
    pChannel->count = kept;
    pChannel->file = ChannelState::File::kGone;
    pChannel->written.clear();
    line.Unsigned("count", kept);
  } else {
    line.Null("count");
  }
  Add(line.End(), true);
}

void SessionLines::Event(std::int64_t serverNs, std::optional<std::int64_t> durationNs,
                         std::optional<std::int32_t> id, std::string_view text,
                         std::int64_t receiveNs) {
  JsonLine line("event", receiveNs);
  line.Int("server_ns", serverNs).OptInt("duration_ns", durationNs);
  id ? line.Int("id", *id) : line.Null("id");
  Add(line.Text("text", text).End());
}

void SessionLines::End(const EndFacts& facts, std::int64_t receiveNs) {
  std::optional<std::string> result;
  if (facts.result) result = FormatHresult(*facts.result);
  Add(JsonLine("end", receiveNs)
          .Text("reason", EndReasonText(facts.reason))
          .OptText("server_reason", facts.serverReason)
          .OptInt("server_reason_code", facts.serverReasonCode)
          .OptText("result", result)
          .Raw("counts", Counts())
          .End(),
      true);
  // Only after the line is composed, since Counts reads the channels.
  m_channels.clear();
}

std::size_t WholeLinesFor(std::string_view text, std::uint64_t fileOffset,
                          std::uint64_t pageBytes) {
  // Bytes left in the current page: offset 4000 with pages of 4096 leaves 96, and an offset on a
  // boundary leaves a full page. pageBytes must not be zero.
  const std::uint64_t room = pageBytes - fileOffset % pageBytes;
  std::size_t taken = 0;
  for (;;) {
    const std::size_t end = text.find('\n', taken);
    if (end == std::string_view::npos) return taken;
    // With room for 96, lines of 60 and 50 bytes give 60, as both would need 110. The test on
    // taken lets a first line of 120 through alone; otherwise the result would be 0 and the
    // writing would never advance.
    if (end + 1 > room && taken > 0) return taken;
    taken = end + 1;
    if (taken >= room) return taken;
  }
}

}  // namespace dumper
