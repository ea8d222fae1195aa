// Which server names are refused at the border: control characters, and names that read as an
// address typed into Connect; and which texts of version 1.1 are UTF-8.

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

TEST(NameRules, Utf8IsWellFormedWithoutOverlongFormsSurrogatesOrCodePointsAbove10FFFF) {
  struct Case {
    const char* what;
    std::string text;
    bool utf8;
  } cases[] = {
      {"empty", "", true},
      {"ASCII", "a.u.", true},
      {"two bytes (micro sign)", "\xc2\xb5V", true},
      {"three bytes (euro sign)", "\xe2\x82\xac", true},
      {"four bytes (U+1F600)", "\xf0\x9f\x98\x80", true},
      {"lowest of each length", std::string("\x00\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80", 10), true},
      {"U+D7FF, U+E000, U+10FFFF", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", true},
      {"ANSI micro sign", "\xb5V", false},
      {"lone continuation", "a\x80", false},
      {"C0 overlong", "\xc0\xaf", false},
      {"C1 overlong", "\xc1\xbf", false},
      {"three-byte overlong", "\xe0\x9f\xbf", false},
      {"four-byte overlong", "\xf0\x8f\xbf\xbf", false},
      {"surrogate U+D800", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5 lead", "\xf5\x80\x80\x80", false},
      {"FF", "\xff", false},
      {"cut two-byte", "ab\xc2", false},
      {"cut three-byte", "\xe2\x82", false},
      {"cut four-byte", "\xf0\x9f\x98", false},
      {"bad third byte", "\xe2\x82\x41", false},
      {"bad fourth byte", "\xf0\x9f\x98\xc0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.what;
}

TEST(NameRules, SequenceLengthIsThatOfTheFirstCharacterOnly) {
  EXPECT_EQ(Utf8SequenceLength(""), 0u);
  EXPECT_EQ(Utf8SequenceLength("\x01x"), 1u);
  EXPECT_EQ(Utf8SequenceLength("\xc2\xb5V"), 2u);
  EXPECT_EQ(Utf8SequenceLength("\xe2\x82\xac\xe2\x82\xac"), 3u);
  EXPECT_EQ(Utf8SequenceLength("\xf0\x9f\x98\x80!"), 4u);
  EXPECT_EQ(Utf8SequenceLength("\xb5V"), 0u);
}

TEST(NameRules, ACutKeepsWholeCharactersOnly) {
  const struct Case {
    const char* text;
    std::size_t maxBytes;
    const char* kept;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xc2\xb5", 3, "a\xc2\xb5"},
      {"a\xc2\xb5", 2, "a"},
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},
      {"\xe2\x82\xac", 2, ""},
      {"\xf0\x9f\x98\x80!", 4, "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98\x80!", 3, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CutAtCharacter(c.text, c.maxBytes), c.kept) << c.text << " to " << c.maxBytes;
}
