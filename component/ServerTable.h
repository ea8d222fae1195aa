// ServerTable.h: the data servers that beacons have announced, bounded and in order of arrival.
//
// Pure logic: times are milliseconds of a wrapping 32-bit clock (GetTickCount), addresses are
// IPv4 in network byte order. The component owns one table, checks the TCP ports the table asks
// it to check (a connection that is accepted or refused), and turns the table's answers into
// OnServerAdded and OnServerRemoved calls.
//
// On one machine every program sees the same source address, and a beacon's port is whatever its
// sender writes, so a beacon proves nothing about who sent it. What another program cannot forge
// is a server answering on its port: a goodbye removes a server only once its port has stopped
// answering, a silent server's name goes to another announcer only then, and a full table makes
// room for a server that answers by dropping one that does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the last check of a server's port found.
enum class PortAnswer { Unknown, Answers, Refused };

struct AnnouncedServer {
  std::string strName;
  uint32_t nAddress = 0;  // where the beacon came from
  uint16_t nPort = 0;     // the TCP port it announced
  uint32_t nLastSeenMs = 0;
  PortAnswer answer = PortAnswer::Unknown;
  uint32_t nAnsweredMs = 0;  // when its port last answered
  bool bGoodbye = false;     // a goodbye came; it goes if its port no longer answers
  // Silent and no longer listed, its name kept for it: another announcer of the name is listed
  // once this port refuses (claimed: a check is due or under way).
  bool bClaimed = false;
};

struct PortToCheck {
  uint32_t nAddress = 0;
  uint16_t nPort = 0;
};

class ServerTable {
 public:
  // At most `capacity` names are kept. A server is silent after `silenceMs` without a beacon.
  ServerTable(size_t capacity, uint32_t silenceMs)
      : m_nCapacity(capacity), m_nSilenceMs(silenceMs) {}

  enum class BeaconResult {
    Added,      // a new name, appended
    Refreshed,  // a known name from its own address and port: its time is renewed
    Ignored,    // a new name while the table is full, and it cannot be a candidate now
    NameTaken,  // a known name from another address or port: the first keeps it
    Candidate,  // a new name while the table is full: it is listed if its port answers and a
                // listed one's does not (DuePortChecks has the ports to check)
    Claimed,    // the name of a silent server from elsewhere: listed (at its next beacon) once
                // the silent one's port refuses (DuePortChecks)
  };

  // A beacon without the goodbye flag. A name belongs to the address and TCP port that announced
  // it first until that server has gone (below), so no program can take over the name of a live
  // server; a server restarted on another port gets its name once the old port refuses. While the
  // table is full, a new name for an address and port already listed under another name is
  // ignored (a server announces one name).
  BeaconResult OnBeacon(std::string_view name, uint32_t address, uint16_t port, uint32_t nowMs);

  // A goodbye of a name known from that address and port: true when it was, and the server is
  // then checked (DuePortChecks) and removed once its port refuses. A goodbye from anywhere else
  // is ignored.
  bool OnGoodbye(std::string_view name, uint32_t address, uint16_t port);

  // Removes every server silent for longer than silenceMs, appending their names to `removed` in
  // table order; their names stay theirs (OnBeacon, Claimed) until their ports refuse.
  void Expire(uint32_t nowMs, std::vector<std::string>& removed);

  // The ports to check now, each once, none already under check: of servers that said goodbye
  // (again at most once a second while their port answers), of silent servers whose name another
  // announcer claims, and, while a candidate waits, its own and those of listed servers not yet
  // checked. The caller reports each outcome with OnPortChecked.
  void DuePortChecks(uint32_t nowMs, std::vector<PortToCheck>& due);

  // The outcome of a check: `answered` when a connection to the port was accepted. Servers there
  // that said goodbye and do not answer are removed (names appended to `removed`), silent ones
  // that do not answer give up their names; a candidate that answers takes the place of a listed
  // server that does not (`removed`, then `added`).
  void OnPortChecked(uint32_t address, uint16_t port, bool answered, uint32_t nowMs,
                     std::vector<std::string>& removed, std::vector<std::string>& added);

  // The server of that name: an exact match first, else one that differs only in letter case.
  // Null for a text in the form of an address (protocol::IsAddressForm): what the user typed as
  // an address is always connected to as that address, never looked up.
  const AnnouncedServer* Find(std::string_view name) const;

  // The server auto-connect goes to: `preferred` when it is announced, else the one announced
  // first. Null when the table is empty.
  const AnnouncedServer* PickForAutoConnect(std::string_view preferred) const;

  const AnnouncedServer& At(size_t i) const { return m_servers[i]; }
  void Clear();
  size_t Size() const { return m_servers.size(); }

 private:
  struct RefusedPort {
    PortToCheck port;
    uint32_t nAtMs;
  };

  AnnouncedServer* FindExact(std::string_view name);
  bool Checking(uint32_t address, uint16_t port) const;
  bool RecentlyRefused(uint32_t address, uint16_t port, uint32_t nowMs) const;
  void RememberRefused(uint32_t address, uint16_t port, uint32_t nowMs);
  void TryAdmitCandidate(std::vector<std::string>& removed, std::vector<std::string>& added);

  size_t m_nCapacity;
  uint32_t m_nSilenceMs;
  std::vector<AnnouncedServer> m_servers;      // in order of first announcement
  std::vector<AnnouncedServer> m_silent;       // gone silent, oldest first, their names kept
  std::optional<AnnouncedServer> m_candidate;  // a new name waiting for room
  bool m_bCandidateChecking = false;           // its port's check is under way
  std::vector<PortToCheck> m_checking;         // checks under way
  std::vector<RefusedPort> m_refused;          // candidates' ports found refused, for a while
};
