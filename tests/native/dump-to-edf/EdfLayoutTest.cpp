// Record lengths for fractional rates, the header's 8-character limits, and the digital values.
#include "tools/dump-to-edf/EdfLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace dump2edf;

namespace {

TEST(EdfLayout, RecordLengthHoldsWholeSamplesOfEveryRate) {
  const struct {
    std::vector<Rate> rates;
    std::int64_t seconds;  // 0: none up to the limit
    std::vector<std::int64_t> perRecord;
    std::size_t culprit;
  } cases[] = {
      {{{256, 1}, {1000, 1}}, 1, {256, 1000}, 0},
      {{{256, 1}, {1, 2}}, 2, {512, 1}, 0},
      {{{1, 2}, {1, 3}}, 6, {3, 2}, 0},
      {{{100, 3}, {25, 2}}, 6, {200, 75}, 0},
      {{{1, 60}}, 60, {1}, 0},
      {{{256, 1}, {1, 61}}, 0, {}, 1},
      {{{1, 7}, {1, 11}}, 0, {}, 1},  // 77 s
  };
  for (const auto& c : cases) {
    std::size_t culprit = 99;
    const auto length = ChooseRecordLength(c.rates, &culprit);
    if (c.seconds == 0) {
      EXPECT_FALSE(length);
      EXPECT_EQ(culprit, c.culprit);
      continue;
    }
    ASSERT_TRUE(length);
    EXPECT_EQ(length->seconds, c.seconds);
    EXPECT_EQ(length->samplesPerRecord, c.perRecord);
  }
}

TEST(EdfLayout, HeaderNumbersBoundTheValueTightlyInEightCharacters) {
  const struct {
    double x;
    const char* atMost;
    const char* atLeast;
  } cases[] = {
      {0, "0", "0"},
      {100, "100", "100"},
      {-0.000123456, "-0.00013", "-0.00012"},
      {123.456789, "123.4567", "123.4568"},
      {-99999.5, "-99999.5", "-99999.5"},
      {12345678.9, "12345678", "12345679"},
      {1e-9, "0", "0.000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeaderNumberAtMost(c.x)->text, c.atMost) << c.x;
    EXPECT_EQ(HeaderNumberAtLeast(c.x)->text, c.atLeast) << c.x;
  }
  EXPECT_FALSE(HeaderNumberAtMost(1e9));
  EXPECT_FALSE(HeaderNumberAtLeast(-1e9));
  EXPECT_FALSE(HeaderNumberAtMost(NAN));

  std::mt19937_64 random(8);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  std::uniform_int_distribution<int> exponent(-7, 6);
  for (int i = 0; i < 20000; ++i) {
    const double x = mantissa(random) * std::pow(10.0, exponent(random));
    const auto lo = HeaderNumberAtMost(x), hi = HeaderNumberAtLeast(x);
    ASSERT_TRUE(lo && hi) << x;
    ASSERT_LE(lo->text.size(), 8u);
    ASSERT_LE(hi->text.size(), 8u);
    ASSERT_EQ(lo->value, std::strtod(lo->text.c_str(), nullptr));
    ASSERT_LE(lo->value, x);
    ASSERT_GE(hi->value, x);
    // Tight: within one unit of the last decimal that 8 characters leave room for.
    const int whole = std::max(1, int(std::floor(std::log10(std::fabs(x)))) + 1);
    const int decimals = std::clamp(8 - (x < 0) - whole - 1, 0, 7);
    const double unit = std::pow(10.0, -decimals) * 1.0001;
    ASSERT_LT(x - lo->value, unit) << x << " " << lo->text;
    ASSERT_LT(hi->value - x, unit) << x << " " << hi->text;
  }
}

TEST(EdfLayout, ScalingKeepsEverySampleWithinHalfAStep) {
  const struct {
    double lo, hi;
    const char* unit;
    int bits;
    const char* dimension;
  } cases[] = {
      {-1.2e-4, 9.7e-5, "V", 24, "uV"}, {-0.5, 0.25, "V", 16, "mV"}, {-3, 12, "V", 24, "V"},
      {20, 37.5, "degC", 16, "degC"},   {2e-5, 2e-5, "V", 24, "uV"},
  };
  std::mt19937_64 random(3);
  for (const auto& c : cases) {
    const auto s = ChooseScaling(c.lo, c.hi, c.unit, c.bits);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dimension, c.dimension);
    EXPECT_EQ(s->digMax, (1 << (c.bits - 1)) - 1);
    EXPECT_EQ(s->digMin, -(1 << (c.bits - 1)));
    std::uniform_real_distribution<double> within(c.lo, std::nextafter(c.hi, INFINITY));
    for (int i = 0; i < 5000; ++i) {
      const double x = i == 0 ? c.lo : i == 1 ? c.hi : within(random);
      bool clipped = false;
      const int d = s->Digital(x, &clipped);
      // What a reader makes of it.
      const double back = s->physMin.value + (double(d) - s->digMin) * s->Step();
      ASSERT_FALSE(clipped) << x;
      ASSERT_LE(std::fabs(back - x * s->factor), s->Step() * (0.5 + 1e-6)) << x;
    }
    bool clipped = false;
    EXPECT_EQ(s->Digital(c.hi + 1000, &clipped), s->digMax);
    EXPECT_TRUE(clipped);

    // Packed values are the digital ones, as integers of 2 or 3 bytes, at the edges and beyond.
    const double span = c.hi - c.lo + 1e-3;
    const std::vector<double> edges = {c.lo,        c.hi,        c.lo - span,       c.hi + span,
                                       c.lo - 1e-9, c.hi + 1e-9, c.hi + 0.4 * span, c.lo - 1e9};
    const int bytes = c.bits / 8;
    std::vector<unsigned char> packed(edges.size() * bytes);
    std::size_t outside = 0;
    for (double x : edges) {
      bool out = false;
      s->Digital(x, &out);
      outside += out;
    }
    EXPECT_EQ(s->Pack(edges.data(), edges.size(), bytes, packed.data()), outside);
    for (std::size_t i = 0; i < edges.size(); ++i) {
      int v = 0;
      for (int b = bytes - 1; b >= 0; --b) v = (v << 8) | packed[i * bytes + b];
      if (v >= 1 << (c.bits - 1)) v -= 1 << c.bits;  // the sign of the top byte
      EXPECT_EQ(v, s->Digital(edges[i], nullptr)) << edges[i];
    }
  }
}

}  // namespace
