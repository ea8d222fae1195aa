// NameRules.h: what a server name may be, and what the texts of version 1.1 may be (units,
// event texts, reasons), checked where a text enters from the network.
//
// A server name reaches the user's event log, the server list and the Connect box. A control
// character in it could forge lines there, and a name that reads as an address could take over a
// Connect typed as that address; so such names are refused in beacons, and control characters
// also in the server's hello. Channel names are not checked here: the dialog escapes them.
#pragma once

#include <cstddef>
#include <string_view>

namespace protocol {

// A byte from 1 to 31, or 127 (DEL). NUL is refused on its own, as NameHasNul.
constexpr bool IsControlCharacter(unsigned char c) noexcept {
  return (c >= 1 && c <= 31) || c == 127;
}

bool HasControlCharacter(std::string_view text) noexcept;

// True for well-formed UTF-8: no overlong form, no surrogate (U+D800 to U+DFFF), nothing above
// U+10FFFF, no sequence cut short. Units, event texts and reasons must be UTF-8, because they are
// written on into files whose format is UTF-8 (the session record, EDF+ annotations).
bool IsUtf8(std::string_view text) noexcept;

// The length of the well-formed UTF-8 sequence at the start of text (1 for an ASCII byte), or 0
// when text is empty or does not start with one (by the rules of IsUtf8).
std::size_t Utf8SequenceLength(std::string_view text) noexcept;

// The longest start of text of at most maxBytes bytes that does not end inside a UTF-8 sequence:
// a text cut to a field's length keeps only whole characters.
std::string_view CutAtCharacter(std::string_view text, std::size_t maxBytes) noexcept;

// True for a text that Connect always takes as an address, never as a server name: blanks around
// it aside, a text that ends in a colon and digits (HOST:PORT, whatever the host: a machine's name,
// "127.1", "[::1]"), and a host that some resolver reads as an address without asking a name
// service, with or without anything after a colon: an IPv4 address in any of the classic numeric
// spellings ("127.0.0.1", "127.1", "2130706433", "0x7f000001", "0177.0.0.1"), an IPv6 literal,
// or "localhost" in any letter case, each also with a trailing dot. Such a name is never
// announced and never accepted from a server, so typing an address always reaches that address.
bool IsAddressForm(std::string_view text) noexcept;

}  // namespace protocol
