// ServerTable.cpp: the bounded table of announced servers.
#include "component/ServerTable.h"

#include <algorithm>

#include "protocol/NameRules.h"

namespace {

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

}  // namespace

AnnouncedServer* ServerTable::FindExact(std::string_view name) {
  for (AnnouncedServer& server : m_servers)
    if (server.strName == name) return &server;
  return nullptr;
}

ServerTable::BeaconResult ServerTable::OnBeacon(std::string_view name, uint32_t address,
                                                uint16_t port, uint32_t nowMs) {
  if (AnnouncedServer* known = FindExact(name)) {
    if (known->nAddress != address || known->nPort != port) return BeaconResult::NameTaken;
    known->nLastSeenMs = nowMs;
    return BeaconResult::Refreshed;
  }
  if (m_servers.size() >= m_nCapacity) return BeaconResult::Ignored;
  m_servers.push_back(AnnouncedServer{std::string(name), address, port, nowMs});
  return BeaconResult::Added;
}

bool ServerTable::OnGoodbye(std::string_view name, uint32_t address, uint16_t port) {
  auto it = std::find_if(m_servers.begin(), m_servers.end(), [&](const AnnouncedServer& s) {
    return s.strName == name && s.nAddress == address && s.nPort == port;
  });
  if (it == m_servers.end()) return false;
  m_servers.erase(it);
  return true;
}

void ServerTable::Expire(uint32_t nowMs, uint32_t silenceMs, std::vector<std::string>& removed) {
  auto silent = [&](const AnnouncedServer& s) { return nowMs - s.nLastSeenMs > silenceMs; };
  for (const AnnouncedServer& server : m_servers)
    if (silent(server)) removed.push_back(server.strName);
  m_servers.erase(std::remove_if(m_servers.begin(), m_servers.end(), silent), m_servers.end());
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
