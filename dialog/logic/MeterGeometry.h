// MeterGeometry.h: the arithmetic of the level meters, free of any window system type.
//
//   Rect                      a pixel rectangle, right and bottom exclusive (the layout of RECT)
//   MeterRects                the bar and the label strip of one meter
//   MeterAreaFromPlaceholder  the placeholder's rectangle less the 3-pixel margin
//   MeterColumnEdges          column edges from the running double sum
//   MeterRectsForColumn       bar and label of one column, with the 2-pixel insets
//   LayoutMeterRects          all meters of an area, left to right
//   IsMeterTooNarrow          a meter whose insets leave it no width
//   MeterLevel                the y where a bar's filled part begins
//   LabelHeightFromTextHeight the label strip's height from the height of "Ag"
//   MinimizedIconPosition     where the icon goes while the dialog is minimised
#pragma once

#include <vector>

namespace dumper {

// Pixels in client coordinates; right and bottom are exclusive, as in a Win32 RECT.
struct Rect {
  int left;
  int top;
  int right;
  int bottom;
};

inline bool operator==(const Rect& a, const Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline bool operator!=(const Rect& a, const Rect& b) { return !(a == b); }

struct MeterRects {
  Rect bar;    // the bar; it ends exactly where the label strip begins
  Rect label;  // the framed strip with the channel's name
};

struct Point {
  int x;
  int y;
};

// Between the placeholder control's rectangle and the meter area, on every side.
constexpr int kMeterAreaMargin = 3;
// Left and right inset of a bar and of its label within the column.
constexpr int kMeterColumnInset = 2;
// A value of kMeterFullScale or more fills a bar.
constexpr double kMeterFullScale = 0.00006;
// The double nearest to 1 / 0.00006 (bits 0x40D046AAAAAAAAAB). Multiplying by it is not the same as
// dividing by kMeterFullScale: 0.0000006 fills one pixel of 100 only with the multiplier.
constexpr double kMeterScale = 16666.666666666668;

// The placeholder's rectangle (already in the dialog's client coordinates) shrunk by the margin.
Rect MeterAreaFromPlaceholder(const Rect& placeholder);

// The n + 1 column edges of n meters over [areaLeft, areaRight): edge i is the running sum
// areaLeft + w + ... + w (i terms, each addition rounded to double, w = width / n in double)
// truncated toward zero. Not sums of truncated widths: seven columns over 10..310 end at 309.
// Empty for n <= 0.
std::vector<int> MeterColumnEdges(int areaLeft, int areaRight, int n);

// Bar and label of the column [columnLeft, columnRight) in an area from areaTop to areaBottom:
// the label strip is the bottom labelHeight pixels, the bar the rest; both inset 2 pixels left
// and right.
MeterRects MeterRectsForColumn(int columnLeft, int columnRight, int areaTop, int areaBottom,
                               int labelHeight);

// Every meter of the area, in left-to-right order; empty for n <= 0.
std::vector<MeterRects> LayoutMeterRects(const Rect& area, int labelHeight, int n);

// True when the insets leave the bar no width or a negative one (columns of 4 pixels or less).
// Such a meter is not drawn at all: a fill or a frame with a negative width would spill into the
// neighbouring columns.
bool IsMeterTooNarrow(const Rect& bar);

// The y at which the filled (blue) part of a bar begins; from there to barBottom is filled, from
// barTop to there is empty (black). The value is scaled by kMeterScale first and then multiplied
// by the height barBottom - barTop, truncated toward zero, and limited to barBottom first, then
// to barTop. The product is limited in double precision before it becomes an integer, so every
// double is defined: 1e300 and +inf give a full bar, -inf and NaN an empty one (barBottom).
int MeterLevel(double value, int barTop, int barBottom);

// 1.5 times the measured height of "Ag" in the label font, truncated: 13 gives 19.
int LabelHeightFromTextHeight(int textHeight);

// Top-left corner of an icon of iconWidth x iconHeight centred in a client area of
// clientWidth x clientHeight: (client - icon + 1) / 2 in integer division that truncates toward
// zero, so an empty client area and a 32-pixel icon give (-15, -15).
Point MinimizedIconPosition(int clientWidth, int clientHeight, int iconWidth, int iconHeight);

}  // namespace dumper
