#include "dialog/logic/MeterGeometry.h"

#include <cmath>

namespace dumper {

Rect MeterAreaFromPlaceholder(const Rect& placeholder) {
  return Rect{placeholder.left + kMeterAreaMargin, placeholder.top + kMeterAreaMargin,
              placeholder.right - kMeterAreaMargin, placeholder.bottom - kMeterAreaMargin};
}

std::vector<int> MeterColumnEdges(int areaLeft, int areaRight, int n) {
  std::vector<int> edges;
  if (n <= 0) return edges;
  edges.reserve(static_cast<std::size_t>(n) + 1);
  // The width is an int difference first, then divided in double; x is never rounded to pixels.
  const double w = static_cast<double>(areaRight - areaLeft) / n;
  double x = areaLeft;
  edges.push_back(static_cast<int>(x));
  for (int i = 0; i < n; ++i) {
    x = x + w;
    edges.push_back(static_cast<int>(x));
  }
  return edges;
}

MeterRects MeterRectsForColumn(int columnLeft, int columnRight, int areaTop, int areaBottom,
                               int labelHeight) {
  const int left = columnLeft + kMeterColumnInset;
  const int right = columnRight - kMeterColumnInset;
  const int labelTop = areaBottom - labelHeight;
  return MeterRects{Rect{left, areaTop, right, labelTop}, Rect{left, labelTop, right, areaBottom}};
}

std::vector<MeterRects> LayoutMeterRects(const Rect& area, int labelHeight, int n) {
  std::vector<MeterRects> meters;
  const std::vector<int> edges = MeterColumnEdges(area.left, area.right, n);
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    meters.push_back(
        MeterRectsForColumn(edges[i], edges[i + 1], area.top, area.bottom, labelHeight));
  }
  return meters;
}

bool IsMeterTooNarrow(const Rect& bar) { return bar.right - bar.left <= 0; }

int MeterLevel(double value, int barTop, int barBottom) {
  const long long height = static_cast<long long>(barBottom) - barTop;
  // Scaled first, then times the height: 0.0000042 in 100 pixels fills 6, not 7.
  const double scaled = value * kMeterScale;
  double product = static_cast<double>(height) * scaled;
  if (std::isnan(product)) return barBottom;
  // Any product below 0 leaves the level at the bottom and any above |height| takes it to the
  // top, so limiting it to that range first changes no result and keeps the conversion defined.
  const double limit = static_cast<double>(height < 0 ? -height : height) + 1.0;
  if (product < -1.0) product = -1.0;
  if (product > limit) product = limit;
  const long long filled = static_cast<long long>(product);
  long long level = barBottom - filled;
  if (level >= barBottom) level = barBottom;
  if (level <= barTop) level = barTop;
  return static_cast<int>(level);
}

int LabelHeightFromTextHeight(int textHeight) {
  return static_cast<int>(static_cast<double>(textHeight) * 1.5);
}

Point MinimizedIconPosition(int clientWidth, int clientHeight, int iconWidth, int iconHeight) {
  return Point{(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}

}  // namespace dumper
