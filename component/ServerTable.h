// ServerTable.h: the data servers that beacons have announced, bounded and in order of arrival.
//
// Pure logic: times are milliseconds of a wrapping 32-bit clock (GetTickCount), addresses are
// IPv4 in network byte order. The component owns one table and turns its answers into
// OnServerAdded and OnServerRemoved calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct AnnouncedServer {
  std::string strName;
  uint32_t nAddress = 0;  // where the beacon came from
  uint16_t nPort = 0;     // the TCP port it announced
  uint32_t nLastSeenMs = 0;
};

class ServerTable {
 public:
  // At most `capacity` names are kept; beacons of further names are ignored until one leaves,
  // so a flood of invented names cannot grow the table or push known servers out.
  explicit ServerTable(size_t capacity) : m_nCapacity(capacity) {}

  enum class BeaconResult {
    Added,      // a new name, appended
    Refreshed,  // a known name from its own address and port: its time is renewed
    Ignored,    // a new name while the table is full
    NameTaken,  // a known name from another address or port: the first keeps it
  };

  // A beacon without the goodbye flag. A name belongs to the address and TCP port that announced
  // it first until that server expires or says goodbye, so no program (on this machine or
  // elsewhere) can take over the name of a live server; a server restarted on another port is
  // admitted once its old entry is gone.
  BeaconResult OnBeacon(std::string_view name, uint32_t address, uint16_t port, uint32_t nowMs);

  // A goodbye: true when the name was known from that address and port (and is now gone). A
  // goodbye from anywhere else does not remove the server.
  bool OnGoodbye(std::string_view name, uint32_t address, uint16_t port);

  // Removes every server silent for longer than silenceMs, appending their names to `removed`
  // in table order.
  void Expire(uint32_t nowMs, uint32_t silenceMs, std::vector<std::string>& removed);

  // The server of that name: an exact match first, else one that differs only in letter case.
  // Null for a text in the form of an address (protocol::IsAddressForm): what the user typed as
  // an address is always connected to as that address, never looked up.
  const AnnouncedServer* Find(std::string_view name) const;

  // The server auto-connect goes to: `preferred` when it is announced, else the one announced
  // first. Null when the table is empty.
  const AnnouncedServer* PickForAutoConnect(std::string_view preferred) const;

  const AnnouncedServer& At(size_t i) const { return m_servers[i]; }
  void Clear() { m_servers.clear(); }
  size_t Size() const { return m_servers.size(); }

 private:
  AnnouncedServer* FindExact(std::string_view name);

  size_t m_nCapacity;
  std::vector<AnnouncedServer> m_servers;  // in order of first announcement
};
