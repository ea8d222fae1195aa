// SocketPoll.h: whether the receiving thread looks at a dry socket again soon, or waits for its
// readiness event. Pure logic.
//
// Under Wine the socket's readiness event is set by the wineserver, and while the dialog's thread
// keeps the wineserver busy (100 channels announced: a file opened, a log line and a meter layout
// each, and paints) it came 10 to 32 ms after the data, which lay in the socket all that time
// (the receive after such a wait found 0.5 to 2 MB), while a receive was answered within 0.1 to
// 0.3 ms. At 800 MB/s the server's queue grew by 8 to 26 MB at every such wait. So while the
// stream is heavy the thread looks again after kPollMs whether the event came or not; a stream of
// a few MB a second never polls, and polling ends once the stream is no longer heavy: a look costs
// a round trip to the wineserver, and a 30 kHz stream that had once been heavy (a backlog after
// the announcements) kept the thread looking a thousand times a second for as long as it ran.
#pragma once

#include <cstddef>
#include <cstdint>

class SocketPoll {
 public:
  static constexpr uint32_t kPollMs = 1;
  // A socket that runs dry after this many bytes since it last ran dry starts the polling...
  static constexpr size_t kPollAfterBytes = 1024 * 1024;
  // ...and it goes on while each run of this many looks brings kPollAfterBytes or more.
  static constexpr int kPollWindow = 20;

  // A receive took cb bytes.
  void OnReceived(size_t cb) {
    m_cbSinceDry += cb;
    m_cbWindow += cb;
  }

  // The socket ran dry: true when the thread should look again after kPollMs.
  bool OnDry() {
    if (!m_bPolling) {
      m_bPolling = m_cbSinceDry >= kPollAfterBytes;
      m_nLooks = 0;
      m_cbWindow = 0;
    } else if (++m_nLooks >= kPollWindow) {
      m_bPolling = m_cbWindow >= kPollAfterBytes;
      m_nLooks = 0;
      m_cbWindow = 0;
    }
    m_cbSinceDry = 0;
    return m_bPolling;
  }

 private:
  size_t m_cbSinceDry = 0;
  size_t m_cbWindow = 0;  // received in the current run of looks
  bool m_bPolling = false;
  int m_nLooks = 0;  // in the current run
};
