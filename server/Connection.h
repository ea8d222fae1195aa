// Connection.h: one client of the data server: the hand-shake, an outgoing queue with a bound,
// the heartbeat bookkeeping, and the end of the connection with its reason. Runs on the server's
// single io_context thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/Protocol.h"
#include "server/AsioConfig.h"

namespace server {

// How long a client gets to take what is queued for it when the server ends its connection.
constexpr std::chrono::milliseconds kEndDeadline{2000};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Hooks {
    std::function<void(Connection&, uint16_t major, uint16_t minor)> onHello;
    std::function<void(Connection&)> onWritten;  // a write finished and the queue is lower
    std::function<void(Connection&)> onClosed;
  };

  Connection(asio::ip::tcp::socket socket, uint64_t id, size_t maxQueueBytes, Hooks hooks);

  // Starts reading the client's hello.
  void Start();

  // Queues bytes for sending. When the queue would exceed its bound the client is cut off with a
  // line in the log (and ConnectionEnd ClientTooSlow, below); returns false then, or when the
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
  bool handshaking() const { return open_ && !active_ && !closeAfterFlush_; }
  void set_active() { active_ = true; }
  // The client's hello said a minor version that takes the frames of version 1.1.
  bool sessionFrames() const { return sessionFrames_; }
  void set_session_frames(bool on) { sessionFrames_ = on; }
  size_t queuedBytes() const { return pending_.size() + inflight_.size() - inflightDone_; }
  Clock::time_point lastSend() const { return lastSend_; }
  Clock::time_point accepted() const { return accepted_; }
  uint64_t bytesWritten() const { return bytesWritten_; }

 private:
  void ReadHello();
  void DiscardReads();
  void StartWrite();
  void WriteSome();

  asio::ip::tcp::socket socket_;
  uint64_t id_;
  std::string peer_;  // "address:port" of the client, for the log
  size_t maxQueueBytes_;
  Hooks hooks_;
  bool open_ = true;
  bool active_ = false;         // hand-shake done: receives every broadcast frame
  bool sessionFrames_ = false;  // receives BlockTime, Event, ChannelUnit, ConnectionEnd
  bool closeAfterFlush_ = false;
  bool writing_ = false;
  std::vector<uint8_t> pending_;   // queued, not yet handed to the socket
  std::vector<uint8_t> inflight_;  // being written
  size_t inflightDone_ = 0;        // of inflight_, written already
  std::vector<uint8_t> helloBuffer_;
  std::vector<uint8_t> readBuffer_;
  asio::steady_timer flushDeadline_;
  Clock::time_point lastSend_;
  Clock::time_point accepted_;
  uint64_t bytesWritten_ = 0;
};

}  // namespace server
