// The level meters of the real dialog under Wine: where LayoutMeters puts them over the real
// meter area, what DrawMeters paints pixel by pixel (bars, frames, names, and what it leaves
// alone), when the timer tick and the paint handler draw, and the minimised paint.
//
// The tests fill the registry directly (its members are public) on the dialog's thread and read
// the client area back from the window's device context.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dialog/DumpFiles.h"
#include "dialog/DumperDlg.h"
#include "dialog/logic/MeterGeometry.h"
#include "tests/native/dialog/DoubleReference.h"
#include "tests/wine/support/DialogFixture.h"
#include "tests/wine/support/WindowPixels.h"

namespace {

constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);
// Painted over the meter area before a draw, to see which pixels the draw touched.
constexpr COLORREF kMarker = RGB(0, 200, 0);

struct Channel {
  const char* name;
  double value;
};

dumper::Rect ToLogicRect(const RECT& rc) { return {rc.left, rc.top, rc.right, rc.bottom}; }

// A dialog running with a fake component, and registries made to order.
struct MeterFixture : DialogFixture {
  // Replaces the registry with these channels and lays them out.
  void SetChannels(const std::vector<Channel>& channels) {
    dlg.ClearChannels();
    for (const Channel& c : channels) {
      ChannelInfo* pChannel = new ChannelInfo;
      pChannel->strName = c.name;
      pChannel->dLatestValue = c.value;
      dlg.m_channels.Add(pChannel);
    }
    dlg.LayoutMeters();
  }
  void SetChannelCount(int n) {
    SetChannels(std::vector<Channel>(static_cast<size_t>(n), {"", 0}));
  }

  ChannelInfo& At(int i) { return *dlg.m_channels[i]; }

  // The placeholder's window rectangle in the dialog's client coordinates.
  RECT Placeholder() const {
    RECT rc;
    GetWindowRect(GetDlgItem(dlg.m_hWnd, IDC_METER_AREA), &rc);
    MapWindowPoints(nullptr, dlg.m_hWnd, reinterpret_cast<POINT*>(&rc), 2);
    return rc;
  }

  // Paints the placeholder's rectangle with the marker colour, straight into the window.
  void MarkMeterArea() {
    const RECT rc = Placeholder();
    HDC hDC = GetDC(dlg.m_hWnd);
    HBRUSH hBrush = CreateSolidBrush(kMarker);
    FillRect(hDC, &rc, hBrush);
    DeleteObject(hBrush);
    ReleaseDC(dlg.m_hWnd, hDC);
  }

  // A full repaint now: invalidated with erasing and painted before this returns.
  void Repaint() {
    RedrawWindow(dlg.m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  }

  BOOL DrawIntoWindowDC() {
    HDC hDC = GetDC(dlg.m_hWnd);
    const BOOL bResult = dlg.DrawMeters(CDC::FromHandle(hDC));
    ReleaseDC(dlg.m_hWnd, hDC);
    return bResult;
  }
};

// A copy of the dialog's client area, taken from the window's device context.
class ClientPixels {
 public:
  explicit ClientPixels(HWND hWnd) {
    RECT rc;
    GetClientRect(hWnd, &rc);
    m_nWidth = rc.right;
    m_nHeight = rc.bottom;
    m_pixels = CapturePixels(hWnd, rc);
  }

  COLORREF At(int x, int y) const {
    if (x < 0 || y < 0 || x >= m_nWidth || y >= m_nHeight) return CLR_INVALID;
    const DWORD bgra = m_pixels[static_cast<size_t>(y) * m_nWidth + x];
    return RGB((bgra >> 16) & 0xFF, (bgra >> 8) & 0xFF, bgra & 0xFF);
  }

  // The first pixel of the rectangle that is not clr, as "(x, y) = 0x..."; empty when all are.
  std::string FirstOtherThan(const RECT& rc, COLORREF clr) const {
    for (int y = rc.top; y < rc.bottom; ++y) {
      for (int x = rc.left; x < rc.right; ++x) {
        if (At(x, y) != clr) return Describe(x, y);
      }
    }
    return std::string();
  }

  std::string Describe(int x, int y) const {
    char sz[64];
    wsprintfA(sz, "(%d, %d) = 0x%06lx", x, y, static_cast<unsigned long>(At(x, y)));
    return sz;
  }

 private:
  int m_nWidth = 0;
  int m_nHeight = 0;
  std::vector<DWORD> m_pixels;
};

// Every row of the bar, in three columns (both edges and the middle): black above nLevel, blue
// from nLevel down.
void ExpectBarRows(const ClientPixels& px, const RECT& rcBar, int nLevel) {
  const int columns[] = {rcBar.left, (rcBar.left + rcBar.right) / 2, rcBar.right - 1};
  for (int x : columns) {
    for (int y = rcBar.top; y < rcBar.bottom; ++y) {
      const COLORREF expected = y < nLevel ? kBlack : kBlue;
      if (px.At(x, y) != expected) {
        ADD_FAILURE() << "bar pixel " << px.Describe(x, y) << ", level " << nLevel;
        return;
      }
    }
  }
}

// Where the bar's blue part begins, from the arithmetic rounded as IEEE double rounds it: nothing
// for zero, negative and not-a-number values, all of it from full scale up.
int ExpectedLevel(double value, const RECT& rcBar) {
  const int h = rcBar.bottom - rcBar.top;
  if (!(value > 0)) return rcBar.bottom;
  if (value >= dumper::kMeterFullScale) return rcBar.top;
  return rcBar.bottom - std::min(h, double_reference::FilledPixels(value, h));
}

RECT Interior(const RECT& rc) { return RECT{rc.left + 1, rc.top + 1, rc.right - 1, rc.bottom - 1}; }

// The box around the pixels of rc that differ from the background; empty when none do.
RECT InkBox(const ClientPixels& px, const RECT& rc, COLORREF clrBackground) {
  RECT box = {rc.right, rc.bottom, rc.left, rc.top};
  for (int y = rc.top; y < rc.bottom; ++y) {
    for (int x = rc.left; x < rc.right; ++x) {
      if (px.At(x, y) == clrBackground) continue;
      box.left = std::min<LONG>(box.left, x);
      box.top = std::min<LONG>(box.top, y);
      box.right = std::max<LONG>(box.right, x + 1);
      box.bottom = std::max<LONG>(box.bottom, y + 1);
    }
  }
  return box;
}

bool HasPixel(const ClientPixels& px, const RECT& rc, COLORREF clr) {
  for (int y = rc.top; y < rc.bottom; ++y) {
    for (int x = rc.left; x < rc.right; ++x) {
      if (px.At(x, y) == clr) return true;
    }
  }
  return false;
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// ---- layout ----

TEST(MeterLayout, ColumnsCoverTheRealMeterAreaAndFollowThePlaceholder) {
  MeterFixture f;
  f.Run({[&](DialogHarness&) {
    // The area: the placeholder less its 3-pixel margin. For 1 to 120 channels the column edges
    // are those of the running sum rounded as IEEE double rounds it; each bar and label is its
    // column less 2 pixels on either side.
    const RECT rcPlaceholder = f.Placeholder();
    const RECT area = {rcPlaceholder.left + 3, rcPlaceholder.top + 3, rcPlaceholder.right - 3,
                       rcPlaceholder.bottom - 3};
    const int nLabelTop = area.bottom - f.dlg.m_nLabelHeight;
    for (int n = 1; n <= 120; ++n) {
      SCOPED_TRACE(n);
      f.SetChannelCount(n);
      const std::vector<int> edges = double_reference::ColumnEdges(area.left, area.right, n);
      for (int i = 0; i < n; ++i) {
        const RECT bar = {edges[i] + 2, area.top, edges[i + 1] - 2, nLabelTop};
        const RECT label = {edges[i] + 2, nLabelTop, edges[i + 1] - 2, area.bottom};
        EXPECT_TRUE(EqualRect(&f.At(i).rcBar, &bar)) << "bar " << i;
        EXPECT_TRUE(EqualRect(&f.At(i).rcLabel, &label)) << "label " << i;
      }
    }

    // The placeholder is read again at every layout.
    HWND hPlaceholder = GetDlgItem(f.dlg.m_hWnd, IDC_METER_AREA);
    const RECT rcOld = f.Placeholder();
    MoveWindow(hPlaceholder, rcOld.left + 20, rcOld.top + 10, 200, 150, FALSE);
    f.SetChannelCount(3);
    EXPECT_EQ(f.At(0).rcBar.left, rcOld.left + 20 + 3 + 2);
    EXPECT_EQ(f.At(0).rcBar.top, rcOld.top + 10 + 3);
    EXPECT_EQ(f.At(2).rcLabel.right, rcOld.left + 20 + 200 - 3 - 2);
    EXPECT_EQ(f.At(2).rcLabel.bottom, rcOld.top + 10 + 150 - 3);
    MoveWindow(hPlaceholder, rcOld.left, rcOld.top, rcOld.right - rcOld.left,
               rcOld.bottom - rcOld.top, FALSE);
  }});
}

TEST(MeterLayout, LayoutInvalidatesAndErasesTheWholeDialogAlsoWithoutChannels) {
  MeterFixture f;
  f.Run({[&](DialogHarness&) {
    for (int n : {3, 0}) {
      SCOPED_TRACE(n);
      f.SetChannelCount(n);
      f.Repaint();
      f.MarkMeterArea();
      ValidateRect(f.dlg.m_hWnd, nullptr);

      f.SetChannelCount(n);
      RECT rcUpdate;
      RECT rcClient;
      ASSERT_TRUE(GetUpdateRect(f.dlg.m_hWnd, &rcUpdate, FALSE));
      GetClientRect(f.dlg.m_hWnd, &rcClient);
      EXPECT_TRUE(EqualRect(&rcUpdate, &rcClient));
      UpdateWindow(f.dlg.m_hWnd);
      // The erase has removed the marker from the margin (and everything, without channels).
      const RECT rcPlaceholder = f.Placeholder();
      const ClientPixels px(f.dlg.m_hWnd);
      EXPECT_NE(px.At(rcPlaceholder.left + 1, rcPlaceholder.top + 1), kMarker);
      if (n == 0) {
        EXPECT_FALSE(HasPixel(px, rcPlaceholder, kMarker));
      }
    }
  }});
}

// ---- drawing ----

TEST(MeterDrawing, BarsShowTheirLevelsRowByRow) {
  struct Case {
    double value;
    const char* what;
  };
  const Case cases[] = {
      {0.0, "zero: empty"},
      {-1.0, "negative: empty"},
      {0.00003, "half"},
      {0.00006, "full scale: full"},
      {1e300, "huge: full"},
      {kInf, "infinity: full"},
      {kNaN, "not a number: empty"},
      {0.0000599999, "just below full: one black row"},
      {0.0000042, "scaled before the height"},
  };
  const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
  MeterFixture f;
  f.Run({[&](DialogHarness&) {
    std::vector<Channel> channels;
    for (const Case& c : cases) channels.push_back({"", c.value});
    f.SetChannels(channels);
    // And values whose filled height lands on a whole pixel in IEEE double but just below it with
    // a 64-bit mantissa (picked with long double, which is that), for the bars' real height.
    const int h = f.At(0).rcBar.bottom - f.At(0).rcBar.top;
    for (int j = 1; j < h && channels.size() < static_cast<size_t>(n) + 8; ++j) {
      const double exact = j * dumper::kMeterFullScale / h;
      for (double value : {std::nextafter(exact, 0.0), exact}) {
        const long double extended =
            static_cast<long double>(h) * (static_cast<long double>(value) * dumper::kMeterScale);
        if (static_cast<int>(extended) != double_reference::FilledPixels(value, h)) {
          channels.push_back({"", value});
        }
      }
    }
    ASSERT_GT(channels.size(), static_cast<size_t>(n)) << "no value tells the precisions apart";
    f.SetChannels(channels);
    f.Repaint();
    const ClientPixels px(f.dlg.m_hWnd);
    for (size_t i = 0; i < channels.size(); ++i) {
      SCOPED_TRACE(i < static_cast<size_t>(n) ? cases[i].what : "a pixel boundary");
      const RECT& rcBar = f.At(static_cast<int>(i)).rcBar;
      ExpectBarRows(px, rcBar, ExpectedLevel(channels[i].value, rcBar));
    }
    // The clear cases, not through the level function.
    const RECT& rcHalf = f.At(2).rcBar;
    const int nHeight = rcHalf.bottom - rcHalf.top;
    ASSERT_GT(nHeight, 100);
    ExpectBarRows(px, f.At(0).rcBar, f.At(0).rcBar.bottom);
    ExpectBarRows(px, rcHalf, rcHalf.bottom - nHeight / 2);
    ExpectBarRows(px, f.At(3).rcBar, f.At(3).rcBar.top);
    ExpectBarRows(px, f.At(6).rcBar, f.At(6).rcBar.bottom);
    ExpectBarRows(px, f.At(7).rcBar, f.At(7).rcBar.top + 1);
  }});
}

TEST(MeterDrawing, LabelsAreRaisedFramesInTheSystemColoursWithTheNameCentredInBlue) {
  MeterFixture f;
  f.Run({[&](DialogHarness&) {
    f.SetChannels({{"ECG", 0}, {"", 0}, {"A channel name far too long for its label", 0}});
    f.Repaint();
    const ClientPixels px(f.dlg.m_hWnd);
    const COLORREF clrHighlight = GetSysColor(COLOR_BTNHIGHLIGHT);
    const COLORREF clrShadow = GetSysColor(COLOR_BTNSHADOW);
    const COLORREF clrFace = GetSysColor(COLOR_BTNFACE);
    ASSERT_NE(clrHighlight, clrShadow);

    // The long name may reach into the frame (it is drawn in the whole label): frames of the
    // other two only.
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const RECT rc = f.At(i).rcLabel;
      EXPECT_EQ(f.At(i).rcBar.bottom, rc.top);
      // Top and left edges light, right and bottom edges dark; the two far corners are dark.
      EXPECT_EQ(px.FirstOtherThan({rc.left, rc.top, rc.right - 1, rc.top + 1}, clrHighlight), "");
      EXPECT_EQ(px.FirstOtherThan({rc.left, rc.top, rc.left + 1, rc.bottom - 1}, clrHighlight), "");
      EXPECT_EQ(px.FirstOtherThan({rc.right - 1, rc.top, rc.right, rc.bottom}, clrShadow), "");
      EXPECT_EQ(px.FirstOtherThan({rc.left, rc.bottom - 1, rc.right, rc.bottom}, clrShadow), "");
      // Outside the frame, the gap to the next label shows the dialog's face.
      EXPECT_EQ(px.At(rc.right, (rc.top + rc.bottom) / 2), clrFace);
    }

    // A short name: blue ink, centred both ways inside the frame.
    const RECT rcShort = Interior(f.At(0).rcLabel);
    const RECT ink = InkBox(px, rcShort, clrFace);
    ASSERT_LT(ink.left, ink.right) << "no name drawn";
    EXPECT_TRUE(HasPixel(px, rcShort, kBlue));
    EXPECT_LE(std::abs((ink.left - rcShort.left) - (rcShort.right - ink.right)), 2);
    EXPECT_LE(std::abs((ink.top - rcShort.top) - (rcShort.bottom - ink.bottom)), 3);
    // An empty name leaves only the frame.
    EXPECT_EQ(px.FirstOtherThan(Interior(f.At(1).rcLabel), clrFace), "");
    // A long name stays on one line inside its label: nothing in the gaps beside it, ink in
    // both halves of the label.
    const RECT rcLong = f.At(2).rcLabel;
    const int nMiddle = (rcLong.left + rcLong.right) / 2;
    EXPECT_EQ(px.FirstOtherThan({rcLong.left - 2, rcLong.top, rcLong.left, rcLong.bottom}, clrFace),
              "");
    EXPECT_EQ(
        px.FirstOtherThan({rcLong.right, rcLong.top, rcLong.right + 2, rcLong.bottom}, clrFace),
        "");
    EXPECT_TRUE(HasPixel(px, {rcLong.left + 1, rcLong.top + 1, nMiddle, rcLong.bottom - 1}, kBlue));
    EXPECT_TRUE(
        HasPixel(px, {nMiddle, rcLong.top + 1, rcLong.right - 1, rcLong.bottom - 1}, kBlue));
  }});
}

// Whole labels, pixel for pixel, against the same labels drawn here into the same window: the
// erased background, the raised frame, and the name in blue on a transparent background,
// centred on one line and cut with an ellipsis, in an 8-point Tahoma made here.
TEST(MeterDrawing, LabelsAreThoseDrawnWithTheirFormatOnATransparentBackground) {
  const char* const names[] = {"ECG", "A channel name far too long for its label", "Fp1 - Fp2"};
  MeterFixture f;
  f.Run({[&](DialogHarness&) {
    f.SetChannels({{names[0], 0}, {names[1], 0}, {names[2], 0}});
    f.Repaint();
    const ClientPixels drawn(f.dlg.m_hWnd);

    HDC hDC = GetDC(f.dlg.m_hWnd);
    HFONT hFont = CreateFontA(-11, 0, 0, 0, FW_DONTCARE, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                              OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                              DEFAULT_PITCH, "Tahoma");
    HGDIOBJ hOldFont = SelectObject(hDC, hFont);
    SetBkMode(hDC, TRANSPARENT);
    SetTextColor(hDC, kBlue);
    const auto fill = [&](int l, int t, int r, int b, COLORREF clr) {
      const RECT rc = {l, t, r, b};
      HBRUSH hBrush = CreateSolidBrush(clr);
      FillRect(hDC, &rc, hBrush);
      DeleteObject(hBrush);
    };
    const COLORREF clrLight = GetSysColor(COLOR_BTNHIGHLIGHT);
    const COLORREF clrDark = GetSysColor(COLOR_BTNSHADOW);
    for (int i = 0; i < 3; ++i) {
      RECT rc = f.At(i).rcLabel;
      fill(rc.left, rc.top, rc.right, rc.bottom, GetSysColor(COLOR_BTNFACE));
      fill(rc.left, rc.top, rc.right - 1, rc.top + 1, clrLight);
      fill(rc.left, rc.top, rc.left + 1, rc.bottom - 1, clrLight);
      fill(rc.right - 1, rc.top, rc.right, rc.bottom, clrDark);
      fill(rc.left, rc.bottom - 1, rc.right, rc.bottom, clrDark);
      DrawTextA(hDC, names[i], -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    }
    SelectObject(hDC, hOldFont);
    DeleteObject(hFont);
    ReleaseDC(f.dlg.m_hWnd, hDC);
    const ClientPixels expected(f.dlg.m_hWnd);

    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(names[i]);
      const RECT& rc = f.At(i).rcLabel;
      bool bSame = true;
      for (int y = rc.top; y < rc.bottom && bSame; ++y) {
        for (int x = rc.left; x < rc.right && bSame; ++x) {
          if (drawn.At(x, y) == expected.At(x, y)) continue;
          ADD_FAILURE() << "label pixel " << drawn.Describe(x, y) << ", expected "
                        << expected.Describe(x, y);
          bSame = false;
        }
      }
      EXPECT_TRUE(HasPixel(expected, Interior(rc), kBlue)) << "the expected label has no name";
    }
  }});
}

TEST(MeterDrawing, FrameColoursAreAskedOfTheSystemAtEveryDraw) {
  MeterFixture f;
  const int elements[] = {COLOR_BTNHIGHLIGHT, COLOR_BTNSHADOW};
  const COLORREF saved[] = {GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW)};
  const COLORREF changed[] = {RGB(255, 255, 0), RGB(128, 0, 128)};
  f.Run({[&](DialogHarness&) {
    f.SetChannels({{"", 0}});
    f.Repaint();
    SetSysColors(2, elements, changed);
    f.DrawIntoWindowDC();
    const ClientPixels px(f.dlg.m_hWnd);
    SetSysColors(2, elements, saved);
    const RECT rc = f.At(0).rcLabel;
    EXPECT_EQ(px.At(rc.left, rc.top + 1), changed[0]) << px.Describe(rc.left, rc.top + 1);
    EXPECT_EQ(px.At(rc.right - 1, rc.top + 1), changed[1]) << px.Describe(rc.right - 1, rc.top + 1);
  }});
  EXPECT_EQ(GetSysColor(COLOR_BTNHIGHLIGHT), saved[0]);
}

TEST(MeterDrawing, DrawingLeavesTheMarginTheGapsAndTheLabelInsidesAlone) {
  MeterFixture f;
  f.Run({[&](DialogHarness&) {
    f.SetChannels({{"", 0.00003}, {"", 0.00003}, {"", 0.00003}});
    f.Repaint();
    f.MarkMeterArea();
    f.dlg.m_bMetersDirty = TRUE;
    EXPECT_EQ(f.DrawIntoWindowDC(), TRUE);
    EXPECT_EQ(f.dlg.m_bMetersDirty, FALSE);

    const ClientPixels px(f.dlg.m_hWnd);
    const RECT rcPlaceholder = f.Placeholder();
    const RECT margins[] = {
        {rcPlaceholder.left, rcPlaceholder.top, rcPlaceholder.right, rcPlaceholder.top + 3},
        {rcPlaceholder.left, rcPlaceholder.bottom - 3, rcPlaceholder.right, rcPlaceholder.bottom},
        {rcPlaceholder.left, rcPlaceholder.top, rcPlaceholder.left + 5, rcPlaceholder.bottom},
        {rcPlaceholder.right - 5, rcPlaceholder.top, rcPlaceholder.right, rcPlaceholder.bottom},
    };
    for (const RECT& rc : margins) EXPECT_EQ(px.FirstOtherThan(rc, kMarker), "") << "margin";
    for (int i = 0; i + 1 < 3; ++i) {
      const RECT gap = {f.At(i).rcBar.right, f.At(i).rcBar.top, f.At(i + 1).rcBar.left,
                        f.At(i).rcLabel.bottom};
      EXPECT_EQ(gap.right - gap.left, 4);
      EXPECT_EQ(px.FirstOtherThan(gap, kMarker), "") << "gap " << i;
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(px.FirstOtherThan(Interior(f.At(i).rcLabel), kMarker), "") << "label " << i;
      EXPECT_EQ(px.FirstOtherThan(f.At(i).rcBar, kMarker).empty(), false);
    }
  }});
}

TEST(MeterDrawing, ColumnsOfFourPixelsOrLessDrawNothing) {
  MeterFixture f;
  f.Run({[&](DialogHarness&) {
    // Columns of 3 and 4 pixels over the real area.
    const dumper::Rect area = dumper::MeterAreaFromPlaceholder(ToLogicRect(f.Placeholder()));
    const int n = (area.right - area.left) / 4 + 1;
    std::vector<Channel> channels(static_cast<size_t>(n), Channel{"Fp1", 1.0});
    f.SetChannels(channels);
    ASSERT_LE(f.At(0).rcBar.right - f.At(0).rcBar.left, 0);
    f.Repaint();
    f.MarkMeterArea();
    EXPECT_EQ(f.DrawIntoWindowDC(), TRUE);
    EXPECT_EQ(f.dlg.m_bMetersDirty, FALSE);
    const ClientPixels px(f.dlg.m_hWnd);
    EXPECT_EQ(px.FirstOtherThan(f.Placeholder(), kMarker), "");
  }});
}

TEST(MeterDrawing, NullDeviceContextDrawsNothingAndKeepsTheFlag) {
  MeterFixture f;
  f.Run({[&](DialogHarness&) {
    f.SetChannels({{"ECG", 0.00003}});
    f.dlg.m_bMetersDirty = TRUE;
    EXPECT_EQ(f.dlg.DrawMeters(nullptr), FALSE);
    EXPECT_EQ(f.dlg.m_bMetersDirty, TRUE);
    // Without channels a draw still clears the flag.
    f.SetChannels({});
    EXPECT_EQ(f.DrawIntoWindowDC(), TRUE);
    EXPECT_EQ(f.dlg.m_bMetersDirty, FALSE);
  }});
}

// ---- refresh ----

TEST(MeterRefresh, TimerTickDrawsOnlyWhenTheFlagIsSetAndClearsIt) {
  const UINT_PTR timerIds[] = {1, 7};
  MeterFixture f;
  f.Run({[&](DialogHarness&) {
    f.SetChannels({{"Fp1", 0.00006}, {"Fp2", 0.0}});
    f.Repaint();
    const RECT rcFull = f.At(0).rcBar;
    const RECT rcEmpty = f.At(1).rcBar;
    for (UINT_PTR id : timerIds) {
      SCOPED_TRACE(id);
      // Flag clear: nothing is drawn.
      f.MarkMeterArea();
      f.dlg.m_bMetersDirty = FALSE;
      SendMessageA(f.dlg.m_hWnd, WM_TIMER, id, 0);
      EXPECT_EQ(ClientPixels(f.dlg.m_hWnd).FirstOtherThan(f.Placeholder(), kMarker), "");

      // Flag set: all meters are drawn and the flag is cleared, so the next tick draws nothing.
      f.dlg.m_bMetersDirty = TRUE;
      SendMessageA(f.dlg.m_hWnd, WM_TIMER, id, 0);
      EXPECT_EQ(f.dlg.m_bMetersDirty, FALSE);
      const ClientPixels px(f.dlg.m_hWnd);
      EXPECT_EQ(px.FirstOtherThan(rcFull, kBlue), "");
      EXPECT_EQ(px.FirstOtherThan(rcEmpty, kBlack), "");
      f.MarkMeterArea();
      SendMessageA(f.dlg.m_hWnd, WM_TIMER, id, 0);
      EXPECT_EQ(ClientPixels(f.dlg.m_hWnd).FirstOtherThan(f.Placeholder(), kMarker), "");
    }

    // The dump files' flush timer is not a meter tick.
    f.MarkMeterArea();
    f.dlg.m_bMetersDirty = TRUE;
    SendMessageA(f.dlg.m_hWnd, WM_TIMER, kDumpFlushTimerId, 0);
    EXPECT_EQ(f.dlg.m_bMetersDirty, TRUE);
    EXPECT_EQ(ClientPixels(f.dlg.m_hWnd).FirstOtherThan(f.Placeholder(), kMarker), "");
  }});
}

TEST(MeterRefresh, NewValuesShowAtTheNextTickWithoutErasing) {
  MeterFixture f;
  f.Run({[&](DialogHarness&) {
    f.SetChannels({{"Fp1", 0.0}});
    f.Repaint();
    // Paint the margin only: a tick that erased or invalidated would remove it.
    f.MarkMeterArea();
    f.At(0).dLatestValue = 0.00003;
    f.dlg.m_bMetersDirty = TRUE;
    SendMessageA(f.dlg.m_hWnd, WM_TIMER, 1, 0);
    RECT rcUpdate;
    EXPECT_FALSE(GetUpdateRect(f.dlg.m_hWnd, &rcUpdate, FALSE));
    const ClientPixels px(f.dlg.m_hWnd);
    const RECT& rcBar = f.At(0).rcBar;
    ExpectBarRows(px, rcBar, rcBar.bottom - (rcBar.bottom - rcBar.top) / 2);
    EXPECT_EQ(px.At(f.Placeholder().left + 1, f.Placeholder().top + 1), kMarker);
  }});
}

TEST(MeterRefresh, PaintOfOneLabelClearsTheFlagAndLeavesTheBarsOutsideIt) {
  MeterFixture f;
  f.Run({[&](DialogHarness&) {
    f.SetChannels({{"Fp1", 0.0}, {"Fp2", 0.0}});
    f.Repaint();
    f.At(0).dLatestValue = 0.00006;
    f.dlg.m_bMetersDirty = TRUE;
    InvalidateRect(f.dlg.m_hWnd, &f.At(1).rcLabel, TRUE);
    UpdateWindow(f.dlg.m_hWnd);
    EXPECT_EQ(f.dlg.m_bMetersDirty, FALSE);
    // The first bar is outside the repainted part: still empty until the next data.
    EXPECT_EQ(ClientPixels(f.dlg.m_hWnd).FirstOtherThan(f.At(0).rcBar, kBlack), "");
  }});
}

// ---- sizes and the minimised dialog ----

TEST(MeterSizes, LabelHeightIsOneAndAHalfTimesTheMeasuredTextHeight) {
  MeterFixture f;
  f.Run({[&](DialogHarness&) {
    HDC hDC = GetDC(f.dlg.m_hWnd);
    HGDIOBJ hOld = SelectObject(hDC, f.dlg.m_fontLabel.GetSafeHandle());
    SIZE size = {0, 0};
    GetTextExtentPoint32A(hDC, "Ag", 2, &size);
    SelectObject(hDC, hOld);
    ReleaseDC(f.dlg.m_hWnd, hDC);
    ::testing::Test::RecordProperty("AgHeight", static_cast<int>(size.cy));
    ASSERT_GT(size.cy, 0);
    EXPECT_EQ(f.dlg.m_nLabelHeight, size.cy * 3 / 2);
    // On the test prefix (Tahoma, 96 dpi): 8 points are 11 pixels, "Ag" is 13 high, the strip
    // 19 (19.5 cut).
    LOGFONTA lf;
    ASSERT_EQ(GetObjectA(f.dlg.m_fontLabel.GetSafeHandle(), sizeof lf, &lf),
              static_cast<int>(sizeof lf));
    EXPECT_EQ(lf.lfHeight, -11);
    EXPECT_EQ(size.cy, 13);
    EXPECT_EQ(f.dlg.m_nLabelHeight, 19);
    f.SetChannels({{"Fp1", 0}});
    EXPECT_EQ(f.At(0).rcLabel.bottom - f.At(0).rcLabel.top, 19);
  }});
}

namespace {

// A minimised window has no client area, so the icon it draws cannot be seen. While the test's
// window procedure sits in front of the dialog's, a minimised dialog keeps a client area of
// kIconicClient at the window's top-left corner.
const SIZE kIconicClient = {101, 21};
WNDPROC g_pDialogProc = nullptr;
HWND g_hWatched = nullptr;
std::vector<std::pair<WPARAM, LPARAM>> g_iconErases;

LRESULT CALLBACK KeepClientWhenIconic(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_NCCALCSIZE && IsIconic(hWnd)) {
    RECT* pRect = reinterpret_cast<RECT*>(lParam);  // the first rectangle in both forms
    pRect->right = pRect->left + kIconicClient.cx;
    pRect->bottom = pRect->top + kIconicClient.cy;
    return 0;
  }
  return CallWindowProcA(g_pDialogProc, hWnd, uMsg, wParam, lParam);
}

LRESULT CALLBACK RecordIconErase(int nCode, WPARAM wParam, LPARAM lParam) {
  const CWPSTRUCT* pMsg = reinterpret_cast<const CWPSTRUCT*>(lParam);
  if (nCode == HC_ACTION && pMsg->hwnd == g_hWatched && pMsg->message == WM_ICONERASEBKGND) {
    g_iconErases.emplace_back(pMsg->wParam, pMsg->lParam);
  }
  return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

// The box of the icon's opaque pixels when it is drawn at (0, 0): where it differs from two
// different backgrounds.
RECT OpaqueBoxOfIcon(HICON hIcon) {
  const int cx = GetSystemMetrics(SM_CXICON);
  const int cy = GetSystemMetrics(SM_CYICON);
  RECT box = {cx, cy, 0, 0};
  HDC hScreen = GetDC(nullptr);
  HDC hMem = CreateCompatibleDC(hScreen);
  HBITMAP hBitmap = CreateCompatibleBitmap(hScreen, cx, cy);
  HGDIOBJ hOld = SelectObject(hMem, hBitmap);
  std::vector<COLORREF> first;
  for (COLORREF clr : {RGB(1, 2, 3), RGB(250, 251, 252)}) {
    const RECT rc = {0, 0, cx, cy};
    HBRUSH hBrush = CreateSolidBrush(clr);
    FillRect(hMem, &rc, hBrush);
    DeleteObject(hBrush);
    DrawIcon(hMem, 0, 0, hIcon);
    for (int y = 0; y < cy; ++y) {
      for (int x = 0; x < cx; ++x) {
        const COLORREF px = GetPixel(hMem, x, y);
        if (first.size() < static_cast<size_t>(cx * cy)) {
          first.push_back(px);
        } else if (px == first[static_cast<size_t>(y * cx + x)]) {
          box = {std::min<LONG>(box.left, x), std::min<LONG>(box.top, y),
                 std::max<LONG>(box.right, x + 1), std::max<LONG>(box.bottom, y + 1)};
        }
      }
    }
  }
  SelectObject(hMem, hOld);
  DeleteObject(hBitmap);
  DeleteDC(hMem);
  ReleaseDC(nullptr, hScreen);
  return box;
}

}  // namespace

// Minimised, the paint erases the icon's background, draws the icon centred with the rounding
// toward zero of (client - icon + 1) / 2, and leaves the meters alone.
TEST(MeterRefresh, MinimisedPaintDrawsTheCentredIconInsteadOfTheMeters) {
  MeterFixture f;
  f.Run({[&](DialogHarness&) {
    HWND hDlg = f.dlg.m_hWnd;
    f.SetChannels({{"Fp1", 0.00003}});
    g_pDialogProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(hDlg, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&KeepClientWhenIconic)));
    ShowWindow(hDlg, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(hDlg));
    RECT rcClient;
    GetClientRect(hDlg, &rcClient);
    ASSERT_EQ(rcClient.right, kIconicClient.cx);
    ASSERT_EQ(rcClient.bottom, kIconicClient.cy);

    // Marked first, so that whatever the erase leaves, the icon stands out from it.
    HDC hDC = GetDC(hDlg);
    HBRUSH hBrush = CreateSolidBrush(kMarker);
    FillRect(hDC, &rcClient, hBrush);
    DeleteObject(hBrush);
    ReleaseDC(hDlg, hDC);
    ValidateRect(hDlg, nullptr);

    g_hWatched = hDlg;
    g_iconErases.clear();
    HHOOK hHook =
        SetWindowsHookExA(WH_CALLWNDPROC, &RecordIconErase, nullptr, GetCurrentThreadId());
    f.dlg.m_bMetersDirty = TRUE;
    RedrawWindow(hDlg, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    UnhookWindowsHookEx(hHook);
    const ClientPixels px(hDlg);

    SetWindowLongPtrA(hDlg, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_pDialogProc));
    ShowWindow(hDlg, SW_RESTORE);

    EXPECT_EQ(f.dlg.m_bMetersDirty, TRUE) << "the meters were drawn while minimised";
    ASSERT_EQ(g_iconErases.size(), 1u);
    EXPECT_NE(g_iconErases[0].first, 0u);
    EXPECT_EQ(g_iconErases[0].second, 0);

    // 101 x 21 with a 32-pixel icon: (35, -5). Without the + 1 it would be (34, -5), and with
    // rounding down (35, -6).
    const dumper::Point at =
        dumper::MinimizedIconPosition(kIconicClient.cx, kIconicClient.cy,
                                      GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
    const RECT opaque = OpaqueBoxOfIcon(f.dlg.m_hIcon);
    ASSERT_LT(opaque.left, opaque.right) << "the icon has no opaque pixel";
    RECT expected = {at.x + opaque.left, at.y + opaque.top, at.x + opaque.right,
                     at.y + opaque.bottom};
    IntersectRect(&expected, &expected, &rcClient);
    const RECT drawn = InkBox(px, rcClient, px.At(0, 0));
    EXPECT_TRUE(EqualRect(&drawn, &expected))
        << "icon drawn over (" << drawn.left << ", " << drawn.top << ")-(" << drawn.right << ", "
        << drawn.bottom << "), expected (" << expected.left << ", " << expected.top << ")-("
        << expected.right << ", " << expected.bottom << ")";
  }});
}
