// DoubleReference.h: double addition, multiplication and division done in integers, each result
// rounded once to the nearest double (ties to even), as IEEE double arithmetic rounds it. The
// meter tests compare the dialog's arithmetic with these, so the expected numbers do not depend
// on how the compiler of the test evaluates doubles (the x87 unit keeps 64-bit mantissas).
//
//   Sum, Product, Quotient       the correctly rounded results, for positive operands
//   ColumnEdges                  the meters' column edges from the running double sum
//   FilledPixels                 the filled height of a bar: h x (value x scale), truncated
//
// Only what the meters need: finite operands, results in the normal range, no negative operand.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "dialog/logic/MeterGeometry.h"

namespace double_reference {

// An unsigned 128-bit integer, enough for the exact product of two 53-bit mantissas.
struct Wide {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

inline int BitLength(std::uint64_t v) {
  int n = 0;
  for (; v; v >>= 1) ++n;
  return n;
}
inline int BitLength(const Wide& w) { return w.hi ? 64 + BitLength(w.hi) : BitLength(w.lo); }

inline bool BitAt(const Wide& w, int i) {
  return ((i < 64 ? w.lo >> i : w.hi >> (i - 64)) & 1u) != 0;
}

// True when any of the bits below position i is set.
inline bool AnyBelow(const Wide& w, int i) {
  if (i <= 0) return false;
  if (i < 64) return (w.lo & ((std::uint64_t{1} << i) - 1)) != 0;
  if (w.lo) return true;
  return i > 64 &&
         (w.hi & ((i - 64 >= 64) ? ~std::uint64_t{0} : ((std::uint64_t{1} << (i - 64)) - 1))) != 0;
}

// w >> i, when the result fits 64 bits.
inline std::uint64_t ShiftedDown(const Wide& w, int i) {
  if (i == 0) return w.lo;
  if (i >= 64) return w.hi >> (i - 64);
  return (w.lo >> i) | (w.hi << (64 - i));
}

inline Wide ShiftedUp(std::uint64_t v, int i) {  // 0 <= i < 64
  Wide w;
  w.lo = v << i;
  w.hi = i ? v >> (64 - i) : 0;
  return w;
}

inline Wide Add(Wide a, std::uint64_t b) {
  a.lo += b;
  if (a.lo < b) ++a.hi;
  return a;
}

inline Wide Multiply(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  Wide w;
  w.lo = (middle << 32) | (p00 & 0xFFFFFFFFu);
  w.hi = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
  return w;
}

// The double nearest to (w + f) x 2^e, where f is a fraction in [0, 1) that is not zero when
// inexact is set; w must then hold at least 55 bits, so that f lies below the rounding bit.
inline double Round(const Wide& w, int e, bool inexact) {
  const int n = BitLength(w);
  if (n <= 53) return std::ldexp(static_cast<double>(w.lo), e);  // exact
  const int shift = n - 53;
  std::uint64_t kept = ShiftedDown(w, shift);
  const bool half = BitAt(w, shift - 1);
  const bool rest = AnyBelow(w, shift - 1) || inexact;
  if (half && (rest || (kept & 1u))) ++kept;  // 2^53 is still exact as a double
  return std::ldexp(static_cast<double>(kept), e + shift);
}

// d = m x 2^e with m in [2^52, 2^53); d positive and normal. frexp, ldexp and the conversion of
// an integral double are exact on every floating-point unit.
struct Split {
  std::uint64_t m;
  int e;
};
inline Split SplitOf(double d) {
  int e = 0;
  const double f = std::frexp(d, &e);
  return Split{static_cast<std::uint64_t>(std::ldexp(f, 53)), e - 53};
}

inline double Sum(double a, double b) {
  if (a == 0) return b;
  if (b == 0) return a;
  Split x = SplitOf(a), y = SplitOf(b);
  if (x.e < y.e) std::swap(x, y);
  const int d = x.e - y.e;
  // Below a quarter of the larger one's last place the smaller cannot change the rounding.
  if (d > 60) return a > b ? a : b;
  return Round(Add(ShiftedUp(x.m, d), y.m), y.e, false);
}

inline double Product(double a, double b) {
  if (a == 0 || b == 0) return 0;
  const Split x = SplitOf(a), y = SplitOf(b);
  return Round(Multiply(x.m, y.m), x.e + y.e, false);
}

// num / den for positive integers, den below 2^9, by long division in 32-bit steps of num x 2^96.
inline double Quotient(std::uint32_t num, std::uint32_t den) {
  const std::uint32_t limbs[4] = {num, 0, 0, 0};  // most significant first
  std::uint64_t q[4] = {};
  std::uint64_t r = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t part = (r << 32) | limbs[i];
    q[i] = part / den;
    r = part % den;
  }
  // Every limb of the quotient is below 2^32; it has far more than 55 bits.
  Wide w;
  w.hi = (q[0] << 32) | q[1];
  w.lo = (q[2] << 32) | q[3];
  return Round(w, -96, r != 0);
}

// The n + 1 column edges over [left, right): x starts at left and grows by w = (right - left) / n,
// each addition rounded to double; every edge is x truncated toward zero. Positive coordinates.
inline std::vector<int> ColumnEdges(int left, int right, int n) {
  std::vector<int> edges;
  const double w =
      Quotient(static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(n));
  double x = left;
  edges.push_back(left);
  for (int i = 0; i < n; ++i) {
    x = Sum(x, w);
    edges.push_back(static_cast<int>(x));
  }
  return edges;
}

// The filled height of a bar of height h > 0 at a value in (0, full scale]: the value scaled
// first, then multiplied by the height, truncated toward zero.
inline int FilledPixels(double value, int height) {
  return static_cast<int>(
      Product(static_cast<double>(height), Product(value, dumper::kMeterScale)));
}

}  // namespace double_reference
