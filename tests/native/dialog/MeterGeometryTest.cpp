#include "dialog/logic/MeterGeometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include "tests/native/dialog/DoubleReference.h"

namespace dumper {

std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MeterGeometry, ScaleIsTheDoubleNearestToOneOverFullScale) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &kMeterScale, sizeof bits);
  EXPECT_EQ(bits, 0x40D046AAAAAAAAABu);
}

struct LevelCase {
  const char* what;
  double value;
  int barTop;
  int barBottom;
  int expectedLevel;
};

TEST(MeterGeometry, LevelOfEveryKindOfValue) {
  const LevelCase cases[] = {
      {"zero is empty", 0.0, 0, 100, 100},
      {"negative is empty", -0.00003, 0, 100, 100},
      {"full scale fills exactly", 0.00006, 0, 100, 0},
      {"above full scale is full", 0.5, 0, 100, 0},
      {"half scale fills half", 0.00003, 0, 100, 50},
      {"scaled before the height: 6, not 7", 0.0000042, 0, 100, 94},
      {"multiplier, not division: 1, not 0", 0.0000006, 0, 100, 99},
      {"just below full leaves one black row", 0.0000599999, 0, 100, 1},
      {"below one pixel is empty", 0.0000005, 0, 100, 100},
      {"bar away from the origin", 0.00003, 20, 120, 70},
      {"bar at negative coordinates", 0.00003, -300, -100, -200},
      {"1e300 is full, no overflow", 1e300, 0, 100, 0},
      {"+inf is full", kInf, 0, 100, 0},
      {"-inf is empty", -kInf, 0, 100, 100},
      {"-1e300 is empty", -1e300, 0, 100, 100},
      {"NaN is empty", kNaN, 0, 100, 100},
      {"NaN with the sign bit is empty", -kNaN, 0, 100, 100},
      {"bar of no height", 0.00003, 50, 50, 50},
      {"+inf in a bar of no height", kInf, 50, 50, 50},
      {"1e300 in a bar as high as an int allows", 1e300, -2000000000, 2000000000, -2000000000},
      // Top above bottom: the bottom limit is applied first, so the top's wins.
      {"inverted bar ends at its top", 0.00003, 100, 50, 100},
      {"inverted bar, zero", 0.0, 100, 50, 100},
      // Where IEEE double and extended precision part (h x (value x scale) lands on or just
      // below a whole pixel): these fill 56, 63 and 69 pixels of 100.
      {"0.0000342 fills 56", 0.0000342, 0, 100, 44},
      {"0.0000378 fills 63", 0.0000378, 0, 100, 37},
      {"0.0000414 fills 69", 0.0000414, 0, 100, 31},
      {"11 x 0.00006 / 140 fills 11 of 140", 4.7142857142857139e-06, 0, 140, 129},
  };
  for (const LevelCase& c : cases) {
    EXPECT_EQ(MeterLevel(c.value, c.barTop, c.barBottom), c.expectedLevel) << c.what;
  }
}

// Every value j x full scale / h of a bar of h pixels and its neighbouring doubles, where the
// product lands on a whole pixel or just beside it, against the same arithmetic rounded as IEEE
// double rounds each operation.
TEST(MeterGeometry, LevelsAtPixelBoundariesAreThoseOfIeeeDouble) {
  for (int h : {100, 140}) {
    for (int j = 1; j <= h; ++j) {
      const double exact = j * kMeterFullScale / h;
      for (double value : {std::nextafter(exact, 0.0), exact, std::nextafter(exact, 1.0)}) {
        const int filled = std::min(h, double_reference::FilledPixels(value, h));
        EXPECT_EQ(MeterLevel(value, 0, h), h - filled)
            << "bar of " << h << ", value " << std::hexfloat << value;
      }
    }
  }
}

TEST(MeterGeometry, AreaIsThePlaceholderLessItsMargin) {
  EXPECT_EQ(MeterAreaFromPlaceholder(Rect{7, 11, 317, 211}), (Rect{10, 14, 314, 208}));
}

struct LayoutCase {
  const char* what;
  int areaLeft;
  int areaRight;
  int n;
  std::vector<int> expectedEdges;
};

// Bars and labels follow the edges with the insets; the bar ends where its label begins.
TEST(MeterGeometry, ColumnsFollowTheRunningDoubleSum) {
  const LayoutCase cases[] = {
      {"no channel", 10, 310, 0, {}},
      {"one channel spans the area", 10, 310, 1, {10, 310}},
      {"three channels", 10, 310, 3, {10, 110, 210, 310}},
      {"seven channels end one short", 10, 310, 7, {10, 52, 95, 138, 181, 224, 267, 309}},
      {"more channels than pixels", 0, 3, 4, {0, 0, 1, 2, 3}},
  };
  const int top = 5;
  const int bottom = 205;
  const int labelHeight = 19;
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MeterColumnEdges(c.areaLeft, c.areaRight, c.n), c.expectedEdges);
    const std::vector<MeterRects> meters =
        LayoutMeterRects(Rect{c.areaLeft, top, c.areaRight, bottom}, labelHeight, c.n);
    ASSERT_EQ(meters.size(), static_cast<std::size_t>(c.n));
    for (std::size_t i = 0; i < meters.size(); ++i) {
      const int left = c.expectedEdges[i] + 2;
      const int right = c.expectedEdges[i + 1] - 2;
      EXPECT_EQ(meters[i].bar, (Rect{left, top, right, bottom - labelHeight})) << "meter " << i;
      EXPECT_EQ(meters[i].label, (Rect{left, bottom - labelHeight, right, bottom}))
          << "meter " << i;
    }
  }
}

// The real dialog's meter area runs from x = 14 to 467. Edges for every channel count against
// the running sum with each addition rounded as IEEE double rounds it; seven channels end at
// 467 exactly.
TEST(MeterGeometry, ColumnEdgesOverTheDialogsAreaAreThoseOfIeeeDouble) {
  for (int n = 1; n <= 120; ++n) {
    EXPECT_EQ(MeterColumnEdges(14, 467, n), double_reference::ColumnEdges(14, 467, n))
        << n << " channels";
  }
  EXPECT_EQ(MeterColumnEdges(14, 467, 7), (std::vector<int>{14, 78, 143, 208, 272, 337, 402, 467}));
}

TEST(MeterGeometry, SevenChannelsFirstBarAndLastColumn) {
  const std::vector<MeterRects> meters = LayoutMeterRects(Rect{10, 0, 310, 100}, 19, 7);
  ASSERT_EQ(meters.size(), 7u);
  EXPECT_EQ(meters[0].bar, (Rect{12, 0, 50, 81}));
  EXPECT_EQ(meters[0].label, (Rect{12, 81, 50, 100}));
  EXPECT_EQ(meters[6].bar, (Rect{269, 0, 307, 81}));
}

struct NarrowCase {
  int columnWidth;
  bool tooNarrow;
};

TEST(MeterGeometry, ColumnsOfFourPixelsOrLessAreTooNarrow) {
  const NarrowCase cases[] = {{0, true}, {3, true}, {4, true}, {5, false}, {40, false}};
  for (const NarrowCase& c : cases) {
    const MeterRects m = MeterRectsForColumn(100, 100 + c.columnWidth, 0, 100, 19);
    EXPECT_EQ(IsMeterTooNarrow(m.bar), c.tooNarrow) << "column of " << c.columnWidth;
  }
  // Eighty channels over 300 pixels: every column is 3 or 4 pixels wide.
  for (const MeterRects& m : LayoutMeterRects(Rect{10, 0, 310, 100}, 19, 80)) {
    EXPECT_TRUE(IsMeterTooNarrow(m.bar)) << m.bar;
  }
}

TEST(MeterGeometry, LabelHeightFromMeasuredText) {
  const int cases[][2] = {{13, 19}, {14, 21}, {15, 22}, {1, 1}, {0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(LabelHeightFromTextHeight(c[0]), c[1]) << "text height " << c[0];
  }
}

struct IconCase {
  int clientWidth;
  int clientHeight;
  int expectedX;
  int expectedY;
};

TEST(MeterGeometry, MinimizedIconRoundsTowardZero) {
  const IconCase cases[] = {
      {0, 0, -15, -15},  // truncation, not floor: -31 / 2 is -15
      {100, 80, 34, 24},
      {101, 81, 35, 25},
      {32, 32, 0, 0},
  };
  for (const IconCase& c : cases) {
    const Point p = MinimizedIconPosition(c.clientWidth, c.clientHeight, 32, 32);
    EXPECT_EQ(p.x, c.expectedX) << c.clientWidth << " x " << c.clientHeight;
    EXPECT_EQ(p.y, c.expectedY) << c.clientWidth << " x " << c.clientHeight;
  }
}

}  // namespace
}  // namespace dumper
