// ServerAddress.cpp: parsing of "host[:port]".
#include "component/ServerAddress.h"

namespace {

constexpr size_t kMaxHostLength = 253;

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool ParsePort(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint32_t(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = uint16_t(value);
  return true;
}

}  // namespace

AddressParse ParseServerAddress(std::string_view text, uint16_t defaultPort, std::string& host,
                                uint16_t& port) {
  std::string_view hostPart = text;
  port = defaultPort;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    hostPart = text.substr(0, colon);
    if (!ParsePort(text.substr(colon + 1), port)) return AddressParse::BadPort;
  }
  if (hostPart.empty() || hostPart.size() > kMaxHostLength) return AddressParse::BadHost;
  for (char c : hostPart)
    if (!IsHostChar(c)) return AddressParse::BadHost;
  host.assign(hostPart);
  return AddressParse::Ok;
}
