#include "protocol/NameRules.h"

namespace protocol {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsDottedQuad(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  for (;;) {
    size_t digits = 0;
    unsigned value = 0;
    while (i < host.size() && IsDigit(host[i]) && digits < 4) {
      value = value * 10 + unsigned(host[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (++parts == 4) return i == host.size();
    if (i >= host.size() || host[i] != '.') return false;
    ++i;
  }
}

bool IsLocalhost(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  if (host.size() != kLocalhost.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kLocalhost[i]) return false;
  }
  return true;
}

}  // namespace

bool HasControlCharacter(std::string_view text) noexcept {
  for (char c : text)
    if (IsControlCharacter(static_cast<unsigned char>(c))) return true;
  return false;
}

bool IsAddressForm(std::string_view text) noexcept {
  std::string_view host = text;
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (!IsDigit(c)) return false;
  }
  return IsDottedQuad(host) || IsLocalhost(host);
}

}  // namespace protocol
