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

TEST(NameRules, AddressFormIsAnIpv4AddressOrLocalhostWithAnOptionalPort) {
  struct Case {
    const char* text;
    bool address;
  } cases[] = {
      {"127.0.0.1:37279", true},
      {"127.0.0.1", true},
      {"10.1.2.3:1", true},
      {"255.255.255.255:65535", true},
      {"0.0.0.0:99999", true},  // not a usable port, still never a name to look up
      {"localhost:47321", true},
      {"LocalHost:1", true},
      {"localhost", true},
      {"127.0.0.1:", false},
      {"127.0.0.1:80a", false},
      {"127.0.0.1:123456", false},
      {"256.0.0.1:80", false},
      {"1.2.3:80", false},
      {"1.2.3.4.5:80", false},
      {"1..2.3:80", false},
      {"0001.2.3.4", false},
      {"127.0.0.1 :80", false},
      {" 127.0.0.1:80", false},
      {"localhost2:80", false},
      {"Lab Rack 2", false},
      {"rack-2.lab:47321", false},
      {"DataServer", false},
      {"", false},
      {":80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAddressForm(c.text), c.address) << c.text;
}
