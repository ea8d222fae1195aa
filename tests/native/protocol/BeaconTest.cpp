// Beacon datagrams: round trip, golden bytes, growth room and malformed datagrams.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/Beacon.h"
#include "tests/native/protocol/Bytes.h"

using namespace protocol;
using testbytes::Hex;

TEST(Beacon, RoundTripsAndMatchesTheDocumentedBytes) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(EncodeBeacon(bytes, "S", 47321, true));
  EXPECT_EQ(bytes, Hex("4442434E 0100 0100 | D9B8 | 0100 | 0100 | 53"));

  const std::string longest(kMaxNameLength, 'z');
  for (bool goodbye : {false, true}) {
    bytes.clear();
    ASSERT_TRUE(EncodeBeacon(bytes, longest, 65535, goodbye));
    ASSERT_LE(bytes.size(), kMaxBeaconSize);
    Beacon b;
    ASSERT_EQ(ParseBeacon(bytes.data(), bytes.size(), b), DecodeError::None);
    EXPECT_EQ(std::string(b.name), longest);
    EXPECT_EQ(b.tcpPort, 65535);
    EXPECT_EQ(b.goodbye, goodbye);
    EXPECT_EQ(b.versionMajor, kVersionMajor);
  }
}

TEST(Beacon, ANewerMinorVersionWithMoreFieldsAndFlagsIsUnderstood) {
  std::vector<uint8_t> bytes = Hex("4442434E 0100 0700 | 3412 | FEFF | 0200 | 4142 | 0102030405");
  Beacon b;
  ASSERT_EQ(ParseBeacon(bytes.data(), bytes.size(), b), DecodeError::None);
  EXPECT_STREQ(b.name, "AB");
  EXPECT_EQ(b.tcpPort, 0x1234);
  EXPECT_FALSE(b.goodbye);
  EXPECT_EQ(b.versionMinor, 7);
}

// Goodbye is the lowest bit of the flags, whatever the other bits say.
TEST(Beacon, GoodbyeIsOneBitOfTheFlags) {
  const struct {
    const char* flags;
    bool goodbye;
  } cases[] = {
      {"0000", false}, {"0100", true}, {"FEFF", false},
      {"FFFF", true},  {"0300", true}, {"0080", false},
  };
  for (const auto& c : cases) {
    const auto bytes = Hex(std::string("4442434E 0100 0700 3412 ") + c.flags + " 0100 53");
    Beacon b;
    ASSERT_EQ(ParseBeacon(bytes.data(), bytes.size(), b), DecodeError::None) << c.flags;
    EXPECT_EQ(b.goodbye, c.goodbye) << "flags " << c.flags;
  }
}

TEST(Beacon, MalformedDatagramsAreRejected) {
  struct Bad {
    const char* what;
    const char* hex;
    DecodeError error;
  } cases[] = {
      {"empty", "", DecodeError::Truncated},
      {"magic only", "4442434E", DecodeError::Truncated},
      {"wrong magic", "44434C54 0100 0000 D9B8 0000 0100 53", DecodeError::BadMagic},
      {"major 2", "4442434E 0200 0000 D9B8 0000 0100 53", DecodeError::VersionMismatch},
      {"no name length", "4442434E 0100 0000 D9B8 0000", DecodeError::Truncated},
      {"name cut short", "4442434E 0100 0000 D9B8 0000 0300 5353", DecodeError::Truncated},
      {"name length 256", "4442434E 0100 0000 D9B8 0000 0001 53", DecodeError::NameTooLong},
      {"empty name", "4442434E 0100 0000 D9B8 0000 0000", DecodeError::EmptyName},
      {"NUL in name", "4442434E 0100 0000 D9B8 0000 0300 530053", DecodeError::NameHasNul},
      {"port 0", "4442434E 0100 0000 0000 0000 0100 53", DecodeError::BadPort},
      {"CR LF in name", "4442434E 0100 0000 D9B8 0000 0400 530D0A53", DecodeError::NameHasControl},
      {"ESC in name", "4442434E 0100 0000 D9B8 0000 0200 1B53", DecodeError::NameHasControl},
      {"DEL ending name", "4442434E 0100 0000 D9B8 0000 0200 537F", DecodeError::NameHasControl},
      {"name 127.0.0.1:80", "4442434E 0100 0000 D9B8 0000 0C00 3132372E302E302E313A3830",
       DecodeError::NameIsAddress},
      {"name localhost", "4442434E 0100 0000 D9B8 0000 0900 6C6F63616C686F7374",
       DecodeError::NameIsAddress},
  };
  for (const Bad& c : cases) {
    const auto bytes = Hex(c.hex);
    Beacon b;
    EXPECT_EQ(ParseBeacon(bytes.data(), bytes.size(), b), c.error) << c.what;
  }
}

TEST(Beacon, EncoderRefusesWhatAParserWouldReject) {
  const std::string tooLong(kMaxNameLength + 1, 'x');
  const std::string withNul("a\0b", 3);
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(EncodeBeacon(bytes, "", 1, false));
  EXPECT_FALSE(EncodeBeacon(bytes, tooLong, 1, false));
  EXPECT_FALSE(EncodeBeacon(bytes, withNul, 1, false));
  EXPECT_FALSE(EncodeBeacon(bytes, "ok", 0, false));
  EXPECT_FALSE(EncodeBeacon(bytes, "Rack\r\nDisconnected", 1, false));
  EXPECT_FALSE(EncodeBeacon(bytes, "127.0.0.1:47321", 1, false));
  EXPECT_TRUE(bytes.empty());
}
