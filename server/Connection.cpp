#include "server/Connection.h"

#include "protocol/FrameDecoder.h"
#include "protocol/FrameEncoder.h"
#include "server/Log.h"

namespace server {
namespace {

constexpr int kSendBufferBytes = 8 * 1024 * 1024;

std::string PeerText(const asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, uint64_t id, size_t maxQueueBytes, Hooks hooks)
    : socket_(std::move(socket)),
      id_(id),
      peer_(PeerText(socket_)),
      maxQueueBytes_(maxQueueBytes),
      hooks_(std::move(hooks)),
      flushDeadline_(socket_.get_executor()),
      lastSend_(Clock::now()),
      accepted_(Clock::now()) {
  asio::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // A client that falls behind makes the queue grow to its bound; growing a vector that far
  // copies it over and over, and the thread that also makes the stream stops meanwhile.
  pending_.reserve(maxQueueBytes_);
  inflight_.reserve(maxQueueBytes_);
  // The thread writes only between the ticks that make the samples: a large send buffer keeps the
  // socket busy meanwhile (the system may grant less).
  socket_.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ec);
}

void Connection::Start() { ReadHello(); }

void Connection::ReadHello() {
  readBuffer_.resize(256);
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(readBuffer_), [this, self](asio::error_code ec, size_t n) {
    if (!open_) return;
    if (ec) return Close("closed before its hello");
    helloBuffer_.insert(helloBuffer_.end(), readBuffer_.begin(), readBuffer_.begin() + n);
    protocol::Frame frame;
    size_t used = 0;
    protocol::DecodeError error;
    switch (protocol::DecodeFrame(helloBuffer_.data(), helloBuffer_.size(), frame, used, error)) {
      case protocol::DecodeStatus::NeedMore:
        // A hello is 16 bytes; a client that sends more without one is not ours.
        if (helloBuffer_.size() > 64) return Close("no hello in its first 64 bytes");
        return ReadHello();
      case protocol::DecodeStatus::Error:
        return Close(std::string("bad hello: ") + protocol::DecodeErrorText(error));
      case protocol::DecodeStatus::Ok:
        if (frame.type != protocol::FrameType::ClientHello)
          return Close("first frame is not a client hello");
        hooks_.onHello(*this, frame.versionMajor, frame.versionMinor);
        if (open_) DiscardReads();
    }
  });
}

void Connection::DiscardReads() {
  readBuffer_.resize(4096);
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(readBuffer_), [this, self](asio::error_code ec, size_t) {
    if (!open_) return;
    if (ec) return Close(ec == asio::error::eof ? "closed by the client" : ec.message());
    DiscardReads();
  });
}

bool Connection::Send(const uint8_t* data, size_t size) {
  if (!open_ || closeAfterFlush_) return false;
  if (queuedBytes() + size > maxQueueBytes_) {
    const std::string why = "cut off: cannot keep up, " + std::to_string(queuedBytes()) +
                            " bytes queued (bound " + std::to_string(maxQueueBytes_) + ")";
    Log("client %llu (%s): %s", (unsigned long long)id_, peer_.c_str(), why.c_str());
    End(protocol::ConnectionEndReason::ClientTooSlow, why, true);
    return false;
  }
  pending_.insert(pending_.end(), data, data + size);
  lastSend_ = Clock::now();
  if (!writing_) StartWrite();
  return true;
}

void Connection::StartWrite() {
  if (pending_.empty()) {
    if (closeAfterFlush_) Close("");
    return;
  }
  inflight_.swap(pending_);
  pending_.clear();
  inflightDone_ = 0;
  writing_ = true;
  WriteSome();
}

// The rest of what is in flight, in as few system calls as the socket takes it: async_write
// would hand it over 64 KiB at a time, one handler each, and at 800 MB/s those handlers took the
// thread that also makes the stream.
void Connection::WriteSome() {
  auto self = shared_from_this();
  socket_.async_write_some(
      asio::buffer(inflight_.data() + inflightDone_, inflight_.size() - inflightDone_),
      [this, self](asio::error_code ec, size_t n) {
        if (!open_) {
          writing_ = false;
          return;
        }
        if (ec) {
          writing_ = false;
          inflight_.clear();
          return Close("write failed: " + ec.message());
        }
        bytesWritten_ += n;
        inflightDone_ += n;
        if (inflightDone_ < inflight_.size()) return WriteSome();
        writing_ = false;
        inflight_.clear();
        inflightDone_ = 0;
        if (hooks_.onWritten) hooks_.onWritten(*this);
        if (open_ && !writing_) StartWrite();
      });
}

void Connection::CloseAfterFlush(std::chrono::milliseconds deadline) {
  if (!open_ || closeAfterFlush_) return;
  closeAfterFlush_ = true;
  auto self = shared_from_this();
  flushDeadline_.expires_after(deadline);
  flushDeadline_.async_wait([this, self](asio::error_code ec) {
    if (!ec) Close("queued frames not taken within the deadline");
  });
  if (!writing_) StartWrite();
}

void Connection::End(protocol::ConnectionEndReason reason, const std::string& text,
                     bool dropQueued) {
  if (!open_ || closeAfterFlush_) return;
  if (!sessionFrames_) {
    if (dropQueued) return Close("");
    return CloseAfterFlush(kEndDeadline);
  }
  if (dropQueued) pending_.clear();
  // Beyond the bound on purpose: the last frame is small, and the client is told why.
  std::vector<uint8_t> frame;
  if (!protocol::EncodeConnectionEnd(frame, reason, text))
    protocol::EncodeConnectionEnd(frame, reason, "");
  pending_.insert(pending_.end(), frame.begin(), frame.end());
  CloseAfterFlush(kEndDeadline);
}

void Connection::Close(const std::string& why) {
  if (!open_) return;
  open_ = false;
  if (!why.empty())
    Log("client %llu (%s): %s", (unsigned long long)id_, peer_.c_str(), why.c_str());
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  pending_.clear();
  pending_.shrink_to_fit();
  flushDeadline_.cancel();
  if (hooks_.onClosed) hooks_.onClosed(*this);
}

}  // namespace server
