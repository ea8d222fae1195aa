#include "server/Connection.h"

#include <algorithm>

#include "protocol/FrameDecoder.h"
#include "protocol/FrameEncoder.h"
#include "server/Log.h"

namespace server {
namespace {

constexpr int kSendBufferBytes = 8 * 1024 * 1024;
// Frames go into chunks of this size (a larger frame into one of its own)...
constexpr size_t kChunkBytes = 1024 * 1024;
// ...of which a connection keeps this many once written, so that a steady stream allocates none.
constexpr size_t kSpareChunks = 4;
// Send writes once this much is queued since the last write: 1 to 3 blocks of a heavy stream.
constexpr size_t kWriteAfterBytes = 256 * 1024;
// Buffers handed to one send (a gather write).
constexpr size_t kMaxWriteBuffers = 16;

std::string PeerText(const asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, uint64_t id, size_t maxQueueBytes,
                       QueueBudget& budget, Hooks hooks)
    : socket_(std::move(socket)),
      id_(id),
      peer_(PeerText(socket_)),
      maxQueueBytes_(maxQueueBytes),
      budget_(budget),
      hooks_(std::move(hooks)),
      flushDeadline_(socket_.get_executor()),
      lastSend_(Clock::now()),
      accepted_(Clock::now()) {
  asio::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
  // A large send buffer bridges the stretches in which the thread makes samples between its
  // writes (the system may grant less).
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
  if (budget_.used + size > budget_.limit && hooks_.onBudgetFull) hooks_.onBudgetFull(*this, size);
  // Making room may have cut this client off itself: its reason is then the last frame it gets.
  if (!open_ || closeAfterFlush_) return false;
  Append(data, size);
  lastSend_ = Clock::now();
  // A full socket may have drained while the thread made what is queued now.
  if (sinceTry_ >= kWriteAfterBytes) WriteNow(false);
  // The rest goes out after this handler, or once the socket has room; either way onWritten is
  // told from there (a flood refills then, even when Send wrote everything).
  if (!waiting_) PostFlush();
  return true;
}

// Whole frames into the last chunk while they fit: a chunk never ends inside a frame, so the
// chunk being written is whole frames when the rest is dropped (End).
void Connection::Append(const uint8_t* data, size_t size) {
  if (queue_.empty() || queue_.back().bytes.size() + size > queue_.back().bytes.capacity()) {
    queue_.emplace_back();
    std::vector<uint8_t>& bytes = queue_.back().bytes;
    if (!spare_.empty()) {
      bytes.swap(spare_.back());
      spare_.pop_back();
    }
    bytes.reserve(std::max(kChunkBytes, size));
  }
  std::vector<uint8_t>& bytes = queue_.back().bytes;
  bytes.insert(bytes.end(), data, data + size);
  queued_ += size;
  budget_.used += size;
  sinceTry_ += size;
}

void Connection::WriteNow(bool fromHandler) {
  sinceTry_ = 0;
  bool wrote = false;
  while (open_ && !queue_.empty()) {
    buffers_.clear();
    for (auto it = queue_.begin(); it != queue_.end() && buffers_.size() < kMaxWriteBuffers; ++it)
      buffers_.push_back(asio::buffer(it->bytes.data() + it->done, it->bytes.size() - it->done));
    asio::error_code ec;
    const size_t n = socket_.write_some(buffers_, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) return Close("write failed: " + ec.message());
    Consume(n);
    wrote = true;
  }
  if (!open_) return;
  if (queue_.empty()) {
    if (closeAfterFlush_) return Close("");
  } else {
    WaitForRoom();
  }
  if (fromHandler && (wrote || queue_.empty()) && hooks_.onWritten) hooks_.onWritten(*this);
}

void Connection::Consume(size_t n) {
  bytesWritten_ += n;
  queued_ -= n;
  budget_.used -= n;
  while (n > 0) {
    Chunk& head = queue_.front();
    const size_t taken = std::min(n, head.bytes.size() - head.done);
    head.done += taken;
    n -= taken;
    if (head.done < head.bytes.size()) break;
    if (spare_.size() < kSpareChunks && head.bytes.capacity() == kChunkBytes) {
      head.bytes.clear();
      spare_.push_back(std::move(head.bytes));
    }
    queue_.pop_front();
  }
}

void Connection::WaitForRoom() {
  if (waiting_) return;
  waiting_ = true;
  auto self = shared_from_this();
  socket_.async_wait(asio::socket_base::wait_write, [this, self](asio::error_code ec) {
    waiting_ = false;
    if (!open_) return;
    if (ec) return Close("write failed: " + ec.message());
    WriteNow(true);
  });
}

// What Send queued below kWriteAfterBytes goes out once the handler that queued it is done.
void Connection::PostFlush() {
  if (flushPosted_) return;
  flushPosted_ = true;
  auto self = shared_from_this();
  asio::post(socket_.get_executor(), [this, self] {
    flushPosted_ = false;
    if (open_ && !waiting_) WriteNow(true);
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
  if (!waiting_) WriteNow(false);
}

void Connection::End(protocol::ConnectionEndReason reason, const std::string& text,
                     bool dropQueued) {
  if (!open_ || closeAfterFlush_) return;
  if (!sessionFrames_) {
    if (dropQueued) return Close("");
    return CloseAfterFlush(kEndDeadline);
  }
  if (dropQueued) {
    // The chunk being written is whole frames: it is finished, the rest goes.
    const size_t keep = !queue_.empty() && queue_.front().done > 0 ? 1 : 0;
    while (queue_.size() > keep) {
      const Chunk& last = queue_.back();
      const size_t dropped = last.bytes.size() - last.done;
      queued_ -= dropped;
      budget_.used -= dropped;  // the budget is charged with queuedBytes() while open
      queue_.pop_back();
    }
  }
  // Beyond the bound on purpose: the last frame is small, and the client is told why.
  std::vector<uint8_t> frame;
  if (!protocol::EncodeConnectionEnd(frame, reason, text))
    protocol::EncodeConnectionEnd(frame, reason, "");
  Append(frame.data(), frame.size());
  CloseAfterFlush(kEndDeadline);
}

void Connection::Close(const std::string& why) {
  if (!open_) return;
  open_ = false;
  budget_.used -= queuedBytes();
  if (!why.empty())
    Log("client %llu (%s): %s", (unsigned long long)id_, peer_.c_str(), why.c_str());
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  queue_.clear();
  spare_.clear();
  queued_ = 0;
  flushDeadline_.cancel();
  if (hooks_.onClosed) hooks_.onClosed(*this);
}

}  // namespace server
