// Which server names are refused at the border: control characters, and names that read as an
// address typed into Connect.

#include <gtest/gtest.h>

#include <string>

#include "protocol/NameRules.h"

using namespace protocol;

TEST(NameRules, ControlCharactersAreTheBytesOneToThirtyOneAndDel) {
  for (int c = 0; c < 256; ++c) {
    const bool control = (c >= 1 && c <= 31) || c == 127;
    EXPECT_EQ(IsControlCharacter(static_cast<unsigned char>(c)), control) << c;
    const std::string text = std::string("ab") + char(c) + "cd";
    EXPECT_EQ(HasControlCharacter(text), control) << c;
  }
  EXPECT_FALSE(HasControlCharacter(""));
  EXPECT_FALSE(HasControlCharacter("Lab Rack 2 \xe9t\xe9"));
}

// Whatever a resolver of the product (inet_addr, getaddrinfo, the server's own parsing) could take
// for an address, and anything of the form HOST:PORT, is an address, never a name to look up.
TEST(NameRules, AddressFormIsHostColonPortOrAnythingAResolverReadsAsAnAddress) {
  struct Case {
    const char* text;
    bool address;
  } cases[] = {
      // A dotted quad and localhost, with and without a port.
      {"127.0.0.1:37279", true},
      {"127.0.0.1", true},
      {"10.1.2.3:1", true},
      {"255.255.255.255:65535", true},
      {"0.0.0.0:99999", true},  // not a usable port, still never a name to look up
      {"localhost:47321", true},
      {"LocalHost:1", true},
      {"localhost", true},
      // The other spellings of 127.0.0.1 that resolvers take.
      {"127.1:47321", true},
      {"2130706433:47321", true},
      {"0x7f000001:47321", true},
      {"0177.0.0.1:47321", true},
      {"127.1", true},
      {"2130706433", true},
      {"0x7F000001", true},
      {"0001.2.3.4", true},
      {"256.0.0.1:80", true},
      {"1.2.3:80", true},
      // A machine's name with a port, and the spellings that only fail to connect.
      {"rack-2.lab:47321", true},
      {"workstation:47321", true},
      {"localhost2:80", true},
      {"1.2.3.4.5:80", true},
      {"1..2.3:80", true},
      {"127.0.0.1.:47321", true},
      {"127.0.0.1.", true},
      {"localhost.", true},
      {"localhost.:47321", true},
      {" 127.0.0.1:80", true},
      {"127.0.0.1:80 ", true},
      {"127.0.0.1 :80", true},
      {"\t localhost \t", true},
      {"[::1]:47321", true},
      {"[::1]", true},
      {"::1", true},
      {"fe80::1%2", true},
      {"127.0.0.1:047321", true},
      {":80", true},
      {"127.0.0.1:", true},
      {"127.0.0.1:80a", true},
      {"127.0.0.1:123456", true},
      // Names.
      {"Lab Rack 2", false},
      {"DataServer", false},
      {"Rack: 2", false},
      {"Rack:2b", false},
      {"rack-2.lab", false},
      {"localhost.localdomain", false},
      {"0x", false},
      {"1.2.3.4.5", false},
      {"Rack 2 (10.0.0.1)", false},
      {"Run at 12:30 today", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAddressForm(c.text), c.address) << "[" << c.text << "]";
}
