// ServerTable.cpp: the bounded table of announced servers and the checks of their ports.
#include "component/ServerTable.h"

#include <algorithm>

#include "protocol/NameRules.h"

namespace {

// A server whose port answered is not checked again for a goodbye within this time, so that a
// flood of forged goodbyes costs it one connection a second from each listener, no more.
constexpr uint32_t kRecheckMs = 1000;
// A candidate whose port refused is not checked again for this long, nor a listed server made
// room for; at most this many such ports are remembered.
constexpr uint32_t kRefusedMemoryMs = 10000;
constexpr size_t kMaxRefusedPorts = 64;
// Silent servers whose names are kept for them; beyond this many the oldest name is free.
constexpr size_t kMaxSilentServers = 64;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return true;
}

bool IsAt(const AnnouncedServer& s, uint32_t address, uint16_t port) {
  return s.nAddress == address && s.nPort == port;
}

void AddOnce(std::vector<PortToCheck>& ports, uint32_t address, uint16_t port) {
  for (const PortToCheck& p : ports)
    if (p.nAddress == address && p.nPort == port) return;
  ports.push_back(PortToCheck{address, port});
}

}  // namespace

AnnouncedServer* ServerTable::FindExact(std::string_view name) {
  for (AnnouncedServer& server : m_servers)
    if (server.strName == name) return &server;
  return nullptr;
}

bool ServerTable::Checking(uint32_t address, uint16_t port) const {
  for (const PortToCheck& p : m_checking)
    if (p.nAddress == address && p.nPort == port) return true;
  return false;
}

bool ServerTable::RecentlyRefused(uint32_t address, uint16_t port, uint32_t nowMs) const {
  for (const RefusedPort& r : m_refused)
    if (r.port.nAddress == address && r.port.nPort == port && nowMs - r.nAtMs < kRefusedMemoryMs)
      return true;
  return false;
}

void ServerTable::RememberRefused(uint32_t address, uint16_t port, uint32_t nowMs) {
  for (RefusedPort& r : m_refused)
    if (r.port.nAddress == address && r.port.nPort == port) {
      r.nAtMs = nowMs;
      return;
    }
  if (m_refused.size() >= kMaxRefusedPorts) m_refused.erase(m_refused.begin());
  m_refused.push_back(RefusedPort{PortToCheck{address, port}, nowMs});
}

ServerTable::BeaconResult ServerTable::OnBeacon(std::string_view name, uint32_t address,
                                                uint16_t port, uint32_t nowMs) {
  if (AnnouncedServer* known = FindExact(name)) {
    if (!IsAt(*known, address, port)) return BeaconResult::NameTaken;
    known->nLastSeenMs = nowMs;
    return BeaconResult::Refreshed;
  }
  auto silent = std::find_if(m_silent.begin(), m_silent.end(),
                             [&](const AnnouncedServer& s) { return s.strName == name; });
  if (silent != m_silent.end()) {
    if (IsAt(*silent, address, port)) {
      m_silent.erase(silent);  // back again: listed like a new name
    } else {
      // Checked at most once a second while it answers, however often the name is claimed.
      const bool answeredLately =
          silent->answer == PortAnswer::Answers && nowMs - silent->nAnsweredMs < kRecheckMs;
      if (silent->bClaimed || answeredLately) return BeaconResult::NameTaken;
      silent->bClaimed = true;
      return BeaconResult::Claimed;
    }
  }
  if (m_servers.size() < m_nCapacity) {
    AnnouncedServer server;
    server.strName.assign(name);
    server.nAddress = address;
    server.nPort = port;
    server.nLastSeenMs = nowMs;
    m_servers.push_back(std::move(server));
    return BeaconResult::Added;
  }
  // Full: one candidate at a time, none for a port listed already, and none from a port that
  // refused a moment ago, so a flood of names costs a check now and then, not one per datagram.
  const bool portListed =
      std::any_of(m_servers.begin(), m_servers.end(),
                  [&](const AnnouncedServer& s) { return IsAt(s, address, port); });
  if (m_candidate || portListed || RecentlyRefused(address, port, nowMs))
    return BeaconResult::Ignored;
  m_candidate.emplace();
  m_candidate->strName.assign(name);
  m_candidate->nAddress = address;
  m_candidate->nPort = port;
  m_candidate->nLastSeenMs = nowMs;
  m_bCandidateChecking = false;
  return BeaconResult::Candidate;
}

bool ServerTable::OnGoodbye(std::string_view name, uint32_t address, uint16_t port) {
  AnnouncedServer* known = FindExact(name);
  if (known == nullptr || !IsAt(*known, address, port)) return false;
  known->bGoodbye = true;
  return true;
}

void ServerTable::Expire(uint32_t nowMs, std::vector<std::string>& removed) {
  for (auto it = m_servers.begin(); it != m_servers.end();) {
    if (nowMs - it->nLastSeenMs <= m_nSilenceMs) {
      ++it;
      continue;
    }
    removed.push_back(it->strName);
    if (m_silent.size() >= kMaxSilentServers) m_silent.erase(m_silent.begin());
    m_silent.push_back(std::move(*it));
    m_silent.back().bClaimed = false;
    it = m_servers.erase(it);
  }
}

void ServerTable::DuePortChecks(uint32_t nowMs, std::vector<PortToCheck>& due) {
  std::vector<PortToCheck> ports;
  for (const AnnouncedServer& s : m_servers) {
    const bool answeredLately =
        s.answer == PortAnswer::Answers && nowMs - s.nAnsweredMs < kRecheckMs;
    const bool goodbye = s.bGoodbye && !answeredLately;
    const bool unknown = m_candidate && s.answer == PortAnswer::Unknown;
    if (goodbye || unknown) AddOnce(ports, s.nAddress, s.nPort);
  }
  for (const AnnouncedServer& s : m_silent)
    if (s.bClaimed) AddOnce(ports, s.nAddress, s.nPort);
  if (m_candidate && !m_bCandidateChecking) {
    m_bCandidateChecking = true;
    AddOnce(ports, m_candidate->nAddress, m_candidate->nPort);
  }
  for (const PortToCheck& p : ports)
    if (!Checking(p.nAddress, p.nPort)) {
      m_checking.push_back(p);
      due.push_back(p);
    }
}

void ServerTable::OnPortChecked(uint32_t address, uint16_t port, bool answered, uint32_t nowMs,
                                std::vector<std::string>& removed,
                                std::vector<std::string>& added) {
  m_checking.erase(std::remove_if(m_checking.begin(), m_checking.end(),
                                  [&](const PortToCheck& p) {
                                    return p.nAddress == address && p.nPort == port;
                                  }),
                   m_checking.end());
  for (auto it = m_servers.begin(); it != m_servers.end();) {
    AnnouncedServer& s = *it;
    if (!IsAt(s, address, port)) {
      ++it;
      continue;
    }
    if (answered) {
      // Alive, whatever the beacons said or failed to say.
      s.answer = PortAnswer::Answers;
      s.nAnsweredMs = nowMs;
      s.nLastSeenMs = nowMs;
      s.bGoodbye = false;
      ++it;
      continue;
    }
    s.answer = PortAnswer::Refused;
    if (s.bGoodbye) {
      removed.push_back(s.strName);
      it = m_servers.erase(it);
    } else {
      ++it;  // still beaconing: listed, but the first to make room
    }
  }
  // A silent server that answers keeps its name; one that refuses gives it up.
  for (auto it = m_silent.begin(); it != m_silent.end();) {
    if (!IsAt(*it, address, port)) {
      ++it;
    } else if (answered) {
      it->answer = PortAnswer::Answers;
      it->nAnsweredMs = nowMs;
      it->bClaimed = false;
      ++it;
    } else {
      it = m_silent.erase(it);
    }
  }
  if (m_candidate && IsAt(*m_candidate, address, port)) {
    if (answered) {
      m_candidate->answer = PortAnswer::Answers;
      m_candidate->nAnsweredMs = nowMs;
    } else {
      RememberRefused(address, port, nowMs);
      m_candidate.reset();
    }
  }
  TryAdmitCandidate(removed, added);
}

// A candidate that answers is listed once there is room, or in the place of the first listed
// server whose port refused; when every other check is done and none refused, it is dropped.
void ServerTable::TryAdmitCandidate(std::vector<std::string>& removed,
                                    std::vector<std::string>& added) {
  if (!m_candidate || m_candidate->answer != PortAnswer::Answers) return;
  if (m_servers.size() >= m_nCapacity) {
    auto victim = std::find_if(m_servers.begin(), m_servers.end(), [](const AnnouncedServer& s) {
      return s.answer == PortAnswer::Refused;
    });
    if (victim == m_servers.end()) {
      if (m_checking.empty()) m_candidate.reset();
      return;
    }
    RememberRefused(victim->nAddress, victim->nPort, m_candidate->nAnsweredMs);
    removed.push_back(victim->strName);
    m_servers.erase(victim);
  }
  added.push_back(m_candidate->strName);
  m_servers.push_back(std::move(*m_candidate));
  m_candidate.reset();
}

const AnnouncedServer* ServerTable::Find(std::string_view name) const {
  if (protocol::IsAddressForm(name)) return nullptr;
  for (const AnnouncedServer& server : m_servers)
    if (server.strName == name) return &server;
  for (const AnnouncedServer& server : m_servers)
    if (EqualsIgnoringCase(server.strName, name)) return &server;
  return nullptr;
}

const AnnouncedServer* ServerTable::PickForAutoConnect(std::string_view preferred) const {
  if (!preferred.empty())
    for (const AnnouncedServer& server : m_servers)
      if (server.strName == preferred) return &server;
  return m_servers.empty() ? nullptr : &m_servers.front();
}

void ServerTable::Clear() {
  m_servers.clear();
  m_silent.clear();
  m_candidate.reset();
  m_checking.clear();
  m_refused.clear();
}
