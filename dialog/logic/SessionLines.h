// SessionLines.h: the session record's lines as things happen during one connection, with the
// state they need: each channel's file, its sample count and its time points. Free of Win32:
// the dialog's part (dialog/SessionRecord.cpp) gives it times, texts in UTF-8 and what the dump
// files did, and writes out what it composed.
//
//   ConnectionFacts  what the `connection` line says
//   ChannelFile      what became of a channel's dump file at its announcement
//   EndFacts         what the `end` line says
//   SessionLines     the channels of the connection and the lines composed, not yet written
//   WholeLinesFor    how much of the composed text one write call may take (see below)
//
// Sample counts: a channel's `count` counts the samples its dump file took since its open (the
// `channel` line's `file_offset` says where in the file they begin: a file of the same name is
// appended to); a channel without a file counts the samples received. A file whose write failed
// keeps fewer: WriteFailed gives the count back from the file's size on disk and a note of the
// bytes the file had after each block since the last write known to be whole.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dialog/logic/TimePoints.h"

namespace dumper {

struct ConnectionFacts {
  std::string server;                   // the server's name, UTF-8
  std::optional<std::string> address;   // "a.b.c.d:port"
  std::optional<std::string> protocol;  // "1.1"
  std::int64_t utcNs = 0;               // the connection's time
  std::int32_t localOffsetMinutes = 0;  // local time minus UTC
  std::string stamp;                    // the dump files' connection stamp
  std::optional<std::string> dumperVersion;
  bool bBinary = false;
};

struct ChannelFile {
  std::optional<std::string> name;  // the dump file's name without its directory, UTF-8
  std::string error;                // why there is none (when name is empty)
  std::uint64_t fileOffset = 0;     // the file's length in bytes when it was opened
  bool bBinary = false;
};

enum class EndReason { kDisconnect, kServer, kLost };

struct EndFacts {
  EndReason reason = EndReason::kDisconnect;
  std::optional<std::string> serverReason;
  std::optional<std::int64_t> serverReasonCode;
  std::optional<std::int32_t> result;  // the component's result code
};

enum class PlayState { kPlaying, kPaused, kStopped };

class SessionLines {
 public:
  void Connection(const ConnectionFacts& facts, std::int64_t receiveNs);
  void Channel(std::int32_t id, std::string_view name, double sampleRate, const ChannelFile& file,
               std::int64_t receiveNs);
  void Unit(std::int32_t id, std::string_view unit, std::int64_t receiveNs);
  // The server's time of the block that comes next for the channel (OnBlockTime).
  void NextBlockTime(std::int32_t id, const BlockTime& time, std::uint32_t nCount);
  // A block of nCount samples. bInFile: the channel's dump file took it; then fileBytes is the
  // file's length with it (written or still buffered) and wholeBytes what has reached the system
  // whole. A channel without a file (never opened) counts what it receives; one whose file has
  // gone (closed, or failed) takes no more samples and makes no more points.
  void Block(std::int32_t id, std::uint32_t nCount, bool bInFile, std::uint64_t fileBytes,
             std::uint64_t wholeBytes, std::int64_t receiveNs);
  void Play(PlayState state, std::int64_t receiveNs);
  void Rename(std::int32_t id, std::string_view name, std::int64_t receiveNs);
  void Rate(std::int32_t id, double sampleRate, std::int64_t receiveNs);
  void Removed(std::int32_t id, std::int64_t receiveNs);
  void Form(bool bBinary, std::int64_t receiveNs);
  // The channel's dump file failed; its size on disk now is bytesOnDisk (or unknown). id is null
  // when the file belongs to no channel of this connection.
  void WriteFailed(std::optional<std::int32_t> id, std::string_view file, std::string_view error,
                   std::optional<std::uint64_t> bytesOnDisk, std::int64_t receiveNs);
  void Event(std::int64_t serverNs, std::optional<std::int64_t> durationNs,
             std::optional<std::int32_t> id, std::string_view text, std::int64_t receiveNs);
  void End(const EndFacts& facts, std::int64_t receiveNs);

  // The whole lines composed and not yet taken.
  const std::string& Pending() const { return m_pending; }
  // Drops the first cb bytes of Pending (written).
  void Taken(std::size_t cb) { m_pending.erase(0, cb); }
  // True when a line was composed that must be written at once (connection, play, form, write
  // error, end); cleared by TakeUrgent.
  bool TakeUrgent();

  // The channel's count now; null for a channel not announced in this connection.
  std::optional<std::uint64_t> Count(std::int32_t id) const;

 private:
  struct ChannelState {
    explicit ChannelState(double rate) : rule(rate) {}
    enum class File { kNone, kOpen, kGone } file = File::kNone;
    std::uint64_t count = 0;
    TimePointRule rule;
    std::optional<BlockTime> nextTime;
    std::uint32_t nextTimeCount = 0;
    // (file bytes, count) after each block not yet known to be on disk whole; the first entry is
    // the last one known whole (or the file's start).
    std::deque<std::pair<std::uint64_t, std::uint64_t>> written;
  };

  void Add(std::string line, bool bUrgent = false);
  std::string Counts() const;
  ChannelState* Find(std::int32_t id);

  std::map<std::int32_t, ChannelState> m_channels;
  std::string m_pending;
  bool m_bUrgent = false;
};

// The length of the longest run of whole lines at the start of text (which holds whole lines
// only) that one write at file offset fileOffset may take without crossing the next boundary of
// pageBytes; when the first line itself crosses it, that line alone. A write within one page of
// the file is never cut by a kill on Linux (the kernel checks for a fatal signal between pages),
// so a killed dumper leaves the record on a whole line.
std::size_t WholeLinesFor(std::string_view text, std::uint64_t fileOffset,
                          std::uint64_t pageBytes = 4096);

}  // namespace dumper
