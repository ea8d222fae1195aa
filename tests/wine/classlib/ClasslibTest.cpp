// The class layer where faults hide: strings with NUL bytes and growth, array removal order, map
// replacement and lookup (a null key included), binding controls, and dialogs from templates.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/classlib.h"

namespace {

CWinApp g_app(nullptr);

constexpr UINT kTestDialog = 200;
constexpr int kEdit = 100;
constexpr int kGo = 101;
constexpr int kCheck = 102;

}  // namespace

// ---- CString ----

TEST(CString, KeepsEmbeddedNulBytesThroughCopiesAndGrowth) {
  const char bytes[] = {'a', '\0', 'b', '\0', 'c'};
  CString s(bytes, 5);
  EXPECT_EQ(s.GetLength(), 5);
  CString copy = s;
  copy += "de";
  copy += CString(bytes, 2);
  EXPECT_EQ(copy.GetLength(), 9);
  EXPECT_EQ(copy.str(), std::string("a\0b\0cdea\0", 9));
  // Content after a NUL counts in comparisons of two strings.
  EXPECT_NE(CString(bytes, 3), CString(bytes, 5));
  EXPECT_EQ(CString(bytes, 5), s);
}

TEST(CString, GrowsByAppendingWithoutLosingContent) {
  CString s;
  std::string expected;
  for (int i = 0; i < 200000; ++i) {
    const char ch = static_cast<char>('a' + i % 26);
    s += ch;
    expected += ch;
  }
  EXPECT_EQ(s.str(), expected);
  s.Format("%s|%05d|%08lx", expected.c_str(), 42, static_cast<unsigned long>(0x8007000E));
  EXPECT_EQ(s.str(), expected + "|00042|8007000e");
}

TEST(CString, BufferWritesEndAtReleaseBuffer) {
  struct Case {
    const char* written;
    int nRelease;
    const char* expected;
  };
  const Case cases[] = {
      {"hello", -1, "hello"},  // up to the NUL
      {"hello", 3, "hel"},
      {"", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    CString s("previous text that is longer");
    char* p = s.GetBuffer(64);
    lstrcpyA(p, c.written);
    s.ReleaseBuffer(c.nRelease);
    EXPECT_EQ(s, c.expected);
    EXPECT_EQ(s.GetLength(), lstrlenA(c.expected));
  }
  CString kept("keep");
  kept.GetBuffer(2);  // smaller than the content: the content stays
  kept.ReleaseBuffer();
  EXPECT_EQ(kept, "keep");
}

TEST(CString, NullAndSubstrings) {
  EXPECT_TRUE(CString(static_cast<const char*>(nullptr)).IsEmpty());
  const CString s("Channel Added");
  EXPECT_EQ(s.Left(7), "Channel");
  EXPECT_EQ(s.Mid(8), "Added");
  EXPECT_EQ(s.Right(3), "ded");
  EXPECT_EQ(s.Left(100), s);
  EXPECT_EQ(s.Find("Add"), 8);
  EXPECT_EQ(s.Find('x'), -1);
  EXPECT_EQ(s.CompareNoCase("channel added"), 0);
}

// ---- CArray ----

TEST(CArray, RemovalKeepsTheOrderOfTheRest) {
  CArray<int*, int*> a;
  int v[6];
  for (int& x : v) a.Add(&x);
  a.RemoveAt(1);     // v0 v2 v3 v4 v5
  a.RemoveAt(2, 2);  // v0 v2 v5
  ASSERT_EQ(a.GetSize(), 3);
  EXPECT_EQ(a[0], &v[0]);
  EXPECT_EQ(a[1], &v[2]);
  EXPECT_EQ(a.GetAt(2), &v[5]);
  a.RemoveAt(0);
  a.RemoveAt(a.GetUpperBound());
  ASSERT_EQ(a.GetSize(), 1);
  EXPECT_EQ(a[0], &v[2]);
  a.InsertAt(0, &v[4]);
  EXPECT_EQ(a[0], &v[4]);
  EXPECT_EQ(a.Add(&v[1]), 2);
  a.RemoveAll();
  EXPECT_EQ(a.GetSize(), 0);
  EXPECT_EQ(a.Add(&v[3]), 0);
}

TEST(CArray, SetSizeFillsWithNulls) {
  CArray<int*, int*> a;
  int x;
  a.Add(&x);
  a.SetSize(4);
  ASSERT_EQ(a.GetSize(), 4);
  EXPECT_EQ(a[0], &x);
  EXPECT_EQ(a[3], nullptr);
  a.SetSize(0);
  EXPECT_TRUE(a.IsEmpty());
}

// ---- CMapPtrToPtr ----

TEST(CMapPtrToPtr, ReplacesLooksUpAndRemovesEveryKeyIncludingNull) {
  CMapPtrToPtr map(10);
  int a, b, c;
  // Channel ids are the keys: 0 is the null pointer, -1 the all-ones pointer.
  void* const keys[] = {nullptr, reinterpret_cast<void*>(static_cast<INT_PTR>(-1)),
                        reinterpret_cast<void*>(99)};
  for (void* key : keys) {
    SCOPED_TRACE(reinterpret_cast<INT_PTR>(key));
    void* value = &c;
    EXPECT_FALSE(map.Lookup(key, value));
    EXPECT_EQ(value, &c);  // untouched when absent
    map.SetAt(key, &a);
    map.SetAt(key, &b);  // replaces
    ASSERT_TRUE(map.Lookup(key, value));
    EXPECT_EQ(value, &b);
  }
  EXPECT_EQ(map.GetCount(), 3);
  EXPECT_TRUE(map.RemoveKey(nullptr));
  EXPECT_FALSE(map.RemoveKey(nullptr));
  void* value = nullptr;
  EXPECT_FALSE(map.Lookup(nullptr, value));
  EXPECT_TRUE(map.Lookup(keys[1], value));
  EXPECT_EQ(map.GetCount(), 2);
  map.RemoveAll();
  EXPECT_EQ(map.GetCount(), 0);
  EXPECT_FALSE(map.Lookup(keys[2], value));
}

// ---- dialogs, message maps, DDX_Control ----

namespace {

class TestDialog : public CDialog {
 public:
  TestDialog() : CDialog(kTestDialog) {}

  CEdit m_edit;
  CButton m_check;
  std::vector<std::string> events;
  int nCreateResult = 0;
  std::function<void(TestDialog&)> onInit;

 protected:
  void DoDataExchange(CDataExchange* pDX) override {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, kEdit, m_edit);
    DDX_Control(pDX, kCheck, m_check);
  }
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    events.push_back("OnInitDialog");
    if (onInit) onInit(*this);
    return TRUE;
  }
  afx_msg int OnCreate(LPCREATESTRUCT lpcs) {
    events.push_back("OnCreate");
    if (CDialog::OnCreate(lpcs) == -1) return -1;
    return nCreateResult;
  }
  afx_msg void OnDestroy() {
    events.push_back("OnDestroy");
    CDialog::OnDestroy();
  }
  afx_msg void OnGo() { events.push_back("OnGo"); }
  DECLARE_MESSAGE_MAP()
};

// clang-format off
BEGIN_MESSAGE_MAP(TestDialog, CDialog)
  ON_WM_CREATE()
  ON_WM_DESTROY()
  ON_BN_CLICKED(kGo, OnGo)
END_MESSAGE_MAP()
// clang-format on

// Posts the messages once the dialog has initialised, then runs the modal loop.
INT_PTR RunWith(TestDialog& dlg, std::function<void(TestDialog&)> onInit) {
  dlg.onInit = std::move(onInit);
  return dlg.DoModal();
}

}  // namespace

TEST(DDX_Control, BindsEachControlOnceAndUnbindsItWithTheWindow) {
  TestDialog dlg;
  HWND hEdit = nullptr;
  RunWith(dlg, [&](TestDialog& d) {
    hEdit = GetDlgItem(d.m_hWnd, kEdit);
    EXPECT_EQ(d.m_edit.m_hWnd, hEdit);
    EXPECT_EQ(CWnd::FromHandle(hEdit), &d.m_edit);  // subclassed: the member, not a temporary
    EXPECT_EQ(d.GetDlgItem(kEdit), &d.m_edit);
    // A second pass leaves the binding alone.
    d.UpdateData(FALSE);
    EXPECT_EQ(CWnd::FromHandle(hEdit), &d.m_edit);
    // Messages still reach the control's own procedure.
    d.m_edit.SetWindowText("typed");
    CString text;
    d.m_edit.GetWindowText(text);
    EXPECT_EQ(text, "typed");
    d.m_check.SetCheck(BST_CHECKED);
    EXPECT_EQ(d.m_check.GetCheck(), BST_CHECKED);
    // A control that no member holds comes back as a temporary around its handle.
    CWnd* pGo = d.GetDlgItem(kGo);
    ASSERT_NE(pGo, nullptr);
    EXPECT_EQ(pGo->m_hWnd, GetDlgItem(d.m_hWnd, kGo));
    EXPECT_EQ(CWnd::FromHandlePermanent(pGo->m_hWnd), nullptr);
    d.PostMessage(WM_COMMAND, IDCANCEL, 0);
  });
  EXPECT_EQ(dlg.m_edit.m_hWnd, nullptr);
  EXPECT_EQ(dlg.m_check.m_hWnd, nullptr);
  EXPECT_FALSE(IsWindow(hEdit));
}

// Once a window is destroyed its handle finds no object: the dialog's and its bound controls'
// after the modal loop, and a window subclassed by an object that outlives it. A stale binding
// would hand a later window with the same handle value the old object.
TEST(CWnd, ADestroyedWindowsHandleFindsNoObject) {
  TestDialog dlg;
  HWND hDialog = nullptr, hEdit = nullptr;
  RunWith(dlg, [&](TestDialog& d) {
    hDialog = d.m_hWnd;
    hEdit = GetDlgItem(d.m_hWnd, kEdit);
    EXPECT_EQ(CWnd::FromHandlePermanent(hDialog), &d);
    d.PostMessage(WM_COMMAND, IDCANCEL, 0);
  });
  ASSERT_FALSE(IsWindow(hDialog));
  EXPECT_EQ(CWnd::FromHandlePermanent(hDialog), nullptr);
  EXPECT_EQ(CWnd::FromHandlePermanent(hEdit), nullptr);

  CWnd wnd;
  HWND hStatic =
      CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_TRUE(wnd.SubclassWindow(hStatic));
  EXPECT_EQ(CWnd::FromHandlePermanent(hStatic), &wnd);
  ::DestroyWindow(hStatic);
  EXPECT_EQ(wnd.m_hWnd, nullptr);
  EXPECT_EQ(CWnd::FromHandlePermanent(hStatic), nullptr);
}

TEST(CDialog, MessagesReachTheMapInOrderAndEndTheDialog) {
  struct Case {
    const char* how;
    std::function<void(TestDialog&)> act;
    INT_PTR result;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"click then cancel",
       [](TestDialog& d) {
         SendMessageA(GetDlgItem(d.m_hWnd, kGo), BM_CLICK, 0, 0);
         d.PostMessage(WM_COMMAND, IDCANCEL, 0);
       },
       IDCANCEL,
       {"OnCreate", "OnInitDialog", "OnGo", "OnDestroy"}},
      {"IDOK",
       [](TestDialog& d) { d.PostMessage(WM_COMMAND, IDOK, 0); },
       IDOK,
       {"OnCreate", "OnInitDialog", "OnDestroy"}},
      {"close button",
       [](TestDialog& d) { d.PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0); },
       IDCANCEL,
       {"OnCreate", "OnInitDialog", "OnDestroy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TestDialog dlg;
    EXPECT_EQ(RunWith(dlg, c.act), c.result);
    EXPECT_EQ(dlg.events, c.events);
  }
}

TEST(CDialog, CreateAnsweringMinusOneAbandonsTheWindowThroughOnDestroy) {
  TestDialog dlg;
  dlg.nCreateResult = -1;
  EXPECT_EQ(dlg.DoModal(), -1);
  EXPECT_EQ(dlg.events, (std::vector<std::string>{"OnCreate", "OnDestroy"}));
  EXPECT_EQ(dlg.m_hWnd, nullptr);
}

TEST(CDialog, MissingTemplateGivesMinusOne) {
  CDialog dlg(4242);
  EXPECT_EQ(dlg.DoModal(), -1);
}

TEST(CDialog, TemplateAtTheOriginIsCentredOnTheWorkArea) {
  TestDialog dlg;
  RunWith(dlg, [](TestDialog& d) {
    RECT rcWork, rc;
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &rcWork, 0);
    GetWindowRect(d.m_hWnd, &rc);
    EXPECT_NEAR(rc.left - rcWork.left, rcWork.right - rc.right, 1);
    EXPECT_NEAR(rc.top - rcWork.top, rcWork.bottom - rc.bottom, 1);
    d.PostMessage(WM_COMMAND, IDCANCEL, 0);
  });
}

// ---- GDI ----

TEST(CFont, PointSizeBecomesPixelsAtTheScreensResolution) {
  CFont font;
  ASSERT_TRUE(font.CreatePointFont(80, "Tahoma", nullptr));
  LOGFONTA lf;
  ASSERT_EQ(GetObjectA(font.m_hObject, sizeof lf, &lf), static_cast<int>(sizeof lf));
  HDC hScreen = GetDC(nullptr);
  const int nDpi = GetDeviceCaps(hScreen, LOGPIXELSY);
  ReleaseDC(nullptr, hScreen);
  ASSERT_EQ(nDpi, 96) << "the test prefix's screen";
  EXPECT_EQ(lf.lfHeight, -11);
  EXPECT_STREQ(lf.lfFaceName, "Tahoma");
  EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);

  // Selected into a DC, it comes back as the previous font of the next selection.
  CDC* pDC = CDC::FromHandle(GetDC(nullptr));
  CFont* pOld = pDC->SelectObject(&font);
  ASSERT_NE(pOld, nullptr);
  EXPECT_EQ(pDC->SelectObject(pOld)->m_hObject, font.m_hObject);
  ReleaseDC(nullptr, pDC->m_hDC);
  AfxFreeTemporaries();
  // Freeing the temporaries leaves the borrowed font alone; the owned one is deleted with it.
  EXPECT_NE(GetObjectType(font.m_hObject), 0u);
}

// Tenths of a point become pixels at 96 dpi rounded to the nearest, not cut: 10.67 is 11.
TEST(CFont, PointSizesRoundToTheNearestPixel) {
  const int cases[][2] = {{80, 11}, {110, 15}, {75, 10}, {85, 11}, {100, 13}};
  for (const auto& c : cases) {
    CFont font;
    ASSERT_TRUE(font.CreatePointFont(c[0], "Tahoma", nullptr));
    LOGFONTA lf;
    ASSERT_EQ(GetObjectA(font.m_hObject, sizeof lf, &lf), static_cast<int>(sizeof lf));
    EXPECT_EQ(lf.lfHeight, -c[1]) << c[0] << " tenths of a point";
  }
}

TEST(CDC, FillsAndFramesExactPixels) {
  HDC hScreen = GetDC(nullptr);
  HDC hMem = CreateCompatibleDC(hScreen);
  HBITMAP hBitmap = CreateCompatibleBitmap(hScreen, 10, 10);
  ReleaseDC(nullptr, hScreen);
  HGDIOBJ hOld = SelectObject(hMem, hBitmap);
  {
    CDC* pDC = CDC::FromHandle(hMem);
    pDC->FillSolidRect(0, 0, 10, 10, RGB(0, 0, 0));
    pDC->FillSolidRect(2, 3, 4, 5, RGB(0, 0, 255));  // x 2..5, y 3..7
    EXPECT_EQ(pDC->GetPixel(2, 3), RGB(0, 0, 255));
    EXPECT_EQ(pDC->GetPixel(5, 7), RGB(0, 0, 255));
    EXPECT_EQ(pDC->GetPixel(6, 7), RGB(0, 0, 0));
    EXPECT_EQ(pDC->GetPixel(5, 8), RGB(0, 0, 0));
    const RECT rc = {0, 0, 10, 10};
    pDC->Draw3dRect(&rc, RGB(255, 255, 255), RGB(128, 128, 128));
    EXPECT_EQ(pDC->GetPixel(0, 0), RGB(255, 255, 255));
    EXPECT_EQ(pDC->GetPixel(8, 0), RGB(255, 255, 255));
    EXPECT_EQ(pDC->GetPixel(9, 0), RGB(128, 128, 128));  // top-right corner: right edge
    EXPECT_EQ(pDC->GetPixel(0, 9), RGB(128, 128, 128));  // bottom-left corner: bottom edge
    EXPECT_EQ(pDC->GetPixel(1, 1), RGB(0, 0, 0));
  }
  AfxFreeTemporaries();
  SelectObject(hMem, hOld);
  DeleteObject(hBitmap);
  DeleteDC(hMem);
}
