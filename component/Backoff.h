// Backoff.h: the delays between automatic connection attempts. Pure logic.
#pragma once

#include <cstdint>

class Backoff {
 public:
  static constexpr uint32_t kFirstDelayMs = 500;
  static constexpr uint32_t kMaxDelayMs = 8000;

  // The delay before the next attempt; each call doubles the following one, up to kMaxDelayMs.
  uint32_t NextDelayMs() {
    uint32_t delay = m_nNextMs;
    m_nNextMs = delay >= kMaxDelayMs / 2 ? kMaxDelayMs : delay * 2;
    return delay;
  }
  // After a successful connection the next loss is retried quickly again.
  void Reset() { m_nNextMs = kFirstDelayMs; }

 private:
  uint32_t m_nNextMs = kFirstDelayMs;
};
