// ServerAddress.h: "host" or "host:port" as typed into Connect. Pure logic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class AddressParse {
  Ok,
  BadHost,  // empty, too long, or holding characters no host name or IPv4 address has
  BadPort,  // a colon without a port number from 1 to 65535 after it
};

// Splits `text` into a host (letters, digits, '.', '-', '_'; at most 253 characters) and a port;
// without ":port" the port is `defaultPort`.
AddressParse ParseServerAddress(std::string_view text, uint16_t defaultPort, std::string& host,
                                uint16_t& port);
