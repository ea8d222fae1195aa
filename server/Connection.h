// Connection.h: one client of the data server: the hand-shake, an outgoing queue with a bound,
// the heartbeat bookkeeping, and the end of the connection with its reason. Runs on the server's
// single io_context thread.
//
// The queue is a list of chunks, each holding whole frames, written with non-blocking sends. The
// thread that writes also makes the samples: a tick at 100 channels of 1 MHz makes 8 MB, and a
// write that waited for the tick to end left the socket empty meanwhile. So Send writes too, as
// soon as enough is queued since its last try, whether or not the socket was full then; a wait
// for the socket's room writes the rest between handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/Protocol.h"
#include "server/AsioConfig.h"

namespace server {

// How long a client gets to take what is queued for it when the server ends its connection.
constexpr std::chrono::milliseconds kEndDeadline{2000};
// The bytes queued for all clients together, against their bound. Shared by every connection of
// one server, on its one thread.
struct QueueBudget {
  size_t used = 0;
  size_t limit = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Hooks {
    std::function<void(Connection&, uint16_t major, uint16_t minor)> onHello;
    // From a handler, after a write or with nothing left to write: the queue has room.
    std::function<void(Connection&)> onWritten;
    std::function<void(Connection&)> onClosed;
    // The budget of all clients has no room for `size` more bytes: make room (by cutting clients
    // off, perhaps this one) or leave it full.
    std::function<void(Connection&, size_t size)> onBudgetFull;
  };

  Connection(asio::ip::tcp::socket socket, uint64_t id, size_t maxQueueBytes, QueueBudget& budget,
             Hooks hooks);

  // Starts reading the client's hello.
  void Start();

  // Queues bytes for sending. When the queue would exceed its bound the client is cut off with a
  // line in the log (and ConnectionEnd ClientTooSlow, below); so it is when the budget of all
  // clients has no room and making room cut this one off. Returns false then, or when the
  // connection is already closed or ending.
  bool Send(const uint8_t* data, size_t size);
  bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }

  // Closes the socket at once, dropping what is queued; logs `why` unless empty.
  void Close(const std::string& why);
  // Closes once everything queued has been written, or after `deadline` for a client that does
  // not read. From now on the connection takes no more frames.
  void CloseAfterFlush(std::chrono::milliseconds deadline);

  // Every close the server decides on goes through here. A client of version 1.1 gets
  // ConnectionEnd (reason, text) as its last frame: after everything queued, or, with
  // dropQueued, after what is being written already (whole frames), dropping the rest. Then the
  // connection closes once that is written, or after kEndDeadline for a client that does not
  // read. A client of version 1.0 gets no frame: with dropQueued it is closed at once, otherwise
  // after what is queued. The caller logs why.
  void End(protocol::ConnectionEndReason reason, const std::string& text, bool dropQueued);

  uint64_t id() const { return id_; }
  const std::string& peer() const { return peer_; }
  bool active() const { return active_ && open_ && !closeAfterFlush_; }
  bool open() const { return open_; }
  bool ending() const { return open_ && closeAfterFlush_; }  // takes no more frames
  bool handshaking() const { return open_ && !active_ && !closeAfterFlush_; }
  void set_active() { active_ = true; }
  // The client's hello said a minor version that takes the frames of version 1.1.
  bool sessionFrames() const { return sessionFrames_; }
  void set_session_frames(bool on) { sessionFrames_ = on; }
  size_t queuedBytes() const { return queued_; }
  Clock::time_point lastSend() const { return lastSend_; }
  Clock::time_point accepted() const { return accepted_; }
  uint64_t bytesWritten() const { return bytesWritten_; }

 private:
  // A chunk of the queue: whole frames, of which `done` bytes are written.
  struct Chunk {
    std::vector<uint8_t> bytes;
    size_t done = 0;
  };

  void ReadHello();
  void DiscardReads();
  void Append(const uint8_t* data, size_t size);
  // Writes what the socket takes now; waits for its room when it takes no more. From a handler
  // (`fromHandler`) a write, or a queue found empty, is reported to onWritten; from Send it is
  // not, so that a hook that sends is never entered again from inside itself.
  void WriteNow(bool fromHandler);
  void Consume(size_t n);
  void WaitForRoom();
  void PostFlush();

  asio::ip::tcp::socket socket_;
  uint64_t id_;
  std::string peer_;  // "address:port" of the client, for the log
  size_t maxQueueBytes_;
  QueueBudget& budget_;  // charged with queuedBytes() while open
  Hooks hooks_;
  bool open_ = true;
  bool active_ = false;         // hand-shake done: receives every broadcast frame
  bool sessionFrames_ = false;  // receives BlockTime, Event, ChannelUnit, ConnectionEnd
  bool closeAfterFlush_ = false;
  bool waiting_ = false;      // for the socket's room (it took no more at the last try)
  bool flushPosted_ = false;  // a handler that writes what Send left is posted
  std::deque<Chunk> queue_;
  std::vector<std::vector<uint8_t>> spare_;  // written chunks kept for reuse
  size_t queued_ = 0;                        // bytes in queue_ not yet written
  size_t sinceTry_ = 0;                      // bytes queued since the last write
  std::vector<asio::const_buffer> buffers_;  // of the write being made
  std::vector<uint8_t> helloBuffer_;
  std::vector<uint8_t> readBuffer_;
  asio::steady_timer flushDeadline_;
  Clock::time_point lastSend_;
  Clock::time_point accepted_;
  uint64_t bytesWritten_ = 0;
};

}  // namespace server
