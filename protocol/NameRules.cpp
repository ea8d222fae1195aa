#include "protocol/NameRules.h"

namespace protocol {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool AllOf(std::string_view text, bool (*pred)(char)) {
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// One part of a numeric IPv4 address as the classic resolvers read it: decimal, octal with a
// leading 0, or hexadecimal with 0x. Ranges are not checked: a resolver that refuses 999 does
// not make 999 a good name.
bool IsNumberPart(std::string_view part) {
  if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
    return AllOf(part.substr(2), IsHexDigit);
  return !part.empty() && AllOf(part, IsDigit);
}

// "127.0.0.1", "127.1", "2130706433", "0x7f000001", "0177.0.0.1": one to four number parts.
bool IsNumericIpv4(std::string_view host) {
  int parts = 0;
  for (;;) {
    const size_t dot = host.find('.');
    if (++parts > 4 || !IsNumberPart(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// "::1", "fe80::1%2", "[::1]": hexadecimal groups with at least two colons, bracketed or not.
bool IsIpv6Literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  size_t colons = 0;
  for (char c : host) {
    if (c == ':')
      ++colons;
    else if (!IsHexDigit(c) && c != '.' && c != '%')
      return false;
  }
  return colons >= 2;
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

// A host that some resolver takes as an address without asking a name service.
bool IsAddressHost(std::string_view host) {
  if (IsIpv6Literal(host)) return true;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // the root of the DNS
  return IsNumericIpv4(host) || IsLocalhost(host);
}

}  // namespace

bool HasControlCharacter(std::string_view text) noexcept {
  for (char c : text)
    if (IsControlCharacter(static_cast<unsigned char>(c))) return true;
  return false;
}

std::size_t Utf8SequenceLength(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // Length of the sequence and the range of its second byte (which rules out overlong forms,
  // surrogates and code points above U+10FFFF); later bytes are 0x80 to 0xBF.
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;  // a continuation byte, C0, C1 or F5 to FF as a lead
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  return length;
}

bool IsUtf8(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t length = Utf8SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string_view CutAtCharacter(std::string_view text, std::size_t maxBytes) noexcept {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Back over continuation bytes (10xxxxxx) to the first byte of the character that is cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool IsAddressForm(std::string_view text) noexcept {
  const std::string_view t = TrimBlanks(text);
  if (IsAddressHost(t)) return true;
  const size_t colon = t.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = t.substr(colon + 1);
  // HOST:PORT with any host at all, and an address host with anything after its colon.
  return (!port.empty() && AllOf(port, IsDigit)) || IsAddressHost(t.substr(0, colon));
}

}  // namespace protocol
