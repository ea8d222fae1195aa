// NameRules.h: what a server name may be, and what the texts of version 1.1 may be (units,
// event texts, reasons), checked where a text enters from the network.
//
// A server name reaches the user's event log, the server list and the Connect box. A control
// character in it could forge lines there, and a name that reads as an address could take over a
// Connect typed as that address; so such names are refused in beacons, and control characters
// also in the server's hello. Channel names are not checked here: the dialog escapes them.
#pragma once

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

// True for a text that Connect always takes as an address: a dotted IPv4 address (four decimal
// parts of 1 to 3 digits, each at most 255) or "localhost" in any letter case, optionally followed
// by a colon and 1 to 5 digits. Such a name is never announced, so typing an address always
// reaches that address.
bool IsAddressForm(std::string_view text) noexcept;

}  // namespace protocol
