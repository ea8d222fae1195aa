// The resources built into Dumper.exe: the dialog template control by control, the icon group
// and the version block. Reads the shipped program file itself (DUMPER_EXE, a path for Wine).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "res/resource.h"

namespace {

// Compares the resources in the built program file with literal expected values. The fixture maps
// the file as data and returns pointers to raw resource bytes, which the dialog and icon tests
// decode with a forward-only reader: each read moves the cursor, so the calls must follow the
// binary layout exactly. The version test instead opens the file by its path through the version
// API and queries a copy of the block. This language is the one used for every lookup through the
// fixture.
const WORD kLangUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// A reader of the packed template: WORDs, DWORDs, and the strings or ordinals in between.
class TemplateReader {
 public:
  // Keeps the start beside the cursor because alignment is counted from the start of the template.
  // No length is held, so callers must stop at the counts the data itself gives.
  explicit TemplateReader(const BYTE* p) : m_p(p), m_pStart(p) {}
  WORD Word() {
    WORD w;
    // Copied rather than read through a WORD pointer, so the cursor may stand at any address.
    std::memcpy(&w, m_p, 2);
    m_p += 2;
    return w;
  }
  DWORD Dword() {
    DWORD d;
    std::memcpy(&d, m_p, 4);
    m_p += 4;
    return d;
  }
  // Coordinates are signed 16-bit values: 0xFFFF comes back as -1, not 65535.
  short Short() { return static_cast<short>(Word()); }
  // A string of WCHARs (ASCII here), or an ordinal written as "#n".
  std::string StringOrOrdinal() {
    // A first word of 0xFFFF marks an ordinal in the next word: FFFF 0080 gives "#128". A first
    // word of 0 is an absent value, which String() consumes and returns as "".
    if (Peek() == 0xFFFF) {
      Word();
      return "#" + std::to_string(Word());
    }
    return String();
  }
  std::string String() {
    std::string s;
    // The terminating zero is consumed too, leaving the cursor on the field after the string.
    for (WORD w = Word(); w != 0; w = Word()) s += static_cast<char>(w);
    return s;
  }
  void AlignDword() {
    while ((m_p - m_pStart) % 4) ++m_p;
  }
  void Skip(size_t n) { m_p += n; }
  // Looks without moving, so that StringOrOrdinal() can still hand the first character to
  // String().
  WORD Peek() const {
    WORD w;
    std::memcpy(&w, m_p, 2);
    return w;
  }

 private:
  const BYTE* m_p;
  const BYTE* m_pStart;
};

// One control of the template. The expected table fills it by position, so the order of these
// members must match the rows there; it differs from the order in which the template stores them.
struct Item {
  LONG nId;
  std::string className;
  std::string text;
  int x, y, cx, cy;
  DWORD style;
  DWORD exStyle;
  DWORD helpId;
};

// The predefined window classes of a template, by their ordinals.
std::string ClassName(const std::string& cls) {
  if (cls == "#128") return "button";
  if (cls == "#129") return "edit";
  if (cls == "#130") return "static";
  if (cls == "#133") return "combobox";
  // Window class names ignore case, so names written out in the template are compared in lower
  // case. An ordinal not listed above stays as "#n".
  std::string lower = cls;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower;
}

class DumperResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mapped as data only: no code of the program runs and its imports are not loaded.
    m_hModule = LoadLibraryExA(DUMPER_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m_hModule, nullptr) << DUMPER_EXE;
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, when the handle is still
    // null.
    if (m_hModule) FreeLibrary(m_hModule);
  }
  // Returns a pointer into the mapped module, valid until TearDown and not to be freed, or null if
  // the resource is not found; *pSize is then left untouched.
  const BYTE* Resource(LPCSTR type, UINT nId, DWORD* pSize = nullptr) {
    HRSRC hRes = FindResourceExA(m_hModule, type, MAKEINTRESOURCEA(nId), kLangUs);
    if (!hRes) return nullptr;
    if (pSize) *pSize = SizeofResource(m_hModule, hRes);
    return static_cast<const BYTE*>(LockResource(LoadResource(m_hModule, hRes)));
  }
  HMODULE m_hModule = nullptr;
};

}  // namespace

TEST_F(DumperResources, DialogTemplateIsTheDumpersDialog) {
  const BYTE* p = Resource(RT_DIALOG, IDD_DUMPER_DIALOG);
  ASSERT_NE(p, nullptr) << "no US English dialog 102";
  TemplateReader r(p);
  EXPECT_EQ(r.Word(), 1);       // dlgVer
  EXPECT_EQ(r.Word(), 0xFFFF);  // signature: DIALOGEX
  EXPECT_EQ(r.Dword(), 0u);     // help id
  EXPECT_EQ(r.Dword(), static_cast<DWORD>(WS_EX_APPWINDOW));
  EXPECT_EQ(r.Dword(), static_cast<DWORD>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
                                          DS_MODALFRAME | DS_SETFONT));
  const WORD nItems = r.Word();
  EXPECT_EQ(nItems, 14);
  EXPECT_EQ(r.Short(), 0);
  EXPECT_EQ(r.Short(), 0);
  EXPECT_EQ(r.Short(), 320);
  EXPECT_EQ(r.Short(), 318);
  EXPECT_EQ(r.StringOrOrdinal(), "");  // no menu
  EXPECT_EQ(r.StringOrOrdinal(), "");  // the system's dialog class
  EXPECT_EQ(r.String(), "Tarnwell Vexmora Data Dumper V0.1");
  // The font fields from here to the face name are present only because the style has DS_SETFONT.
  EXPECT_EQ(r.Word(), 8);  // points
  EXPECT_EQ(r.Word(), 0);  // weight
  // Two single-byte fields read as one little-endian word: italic is the low byte, the character
  // set the high one.
  const WORD italicAndCharset = r.Word();
  EXPECT_EQ(LOBYTE(italicAndCharset), 0);  // not italic
  EXPECT_EQ(HIBYTE(italicAndCharset), DEFAULT_CHARSET);
  EXPECT_EQ(r.String(), "MS Sans Serif");

  const DWORD kChild = WS_CHILD | WS_VISIBLE;
  // Matched by position, not by id, since IDC_STATIC occurs three times. Reordering controls in
  // the template therefore fails here, and it would also change the tab order.
  const Item expected[] = {
      {IDC_METER_AREA, "static", "", 7, 7, 306, 101, kChild | SS_LEFT | WS_BORDER | WS_GROUP, 0, 0},
      {IDC_LOG, "richedit", "", 7, 128, 306, 96,
       kChild | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP,
       0, 0},
      {IDC_SERVER, "combobox", "", 7, 229, 138, 91,
       kChild | CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 0, 0},
      {IDC_AUTO_CONNECT, "button", "Auto Connect", 159, 231, 59, 10,
       kChild | BS_AUTOCHECKBOX | WS_TABSTOP, 0, 0},
      {IDC_CONNECT, "button", "Connect", 224, 229, 44, 14, kChild | BS_DEFPUSHBUTTON | WS_TABSTOP,
       0, 0},
      {IDC_DISCONNECT, "button", "Disconnect", 269, 229, 44, 14,
       kChild | BS_PUSHBUTTON | WS_TABSTOP, 0, 0},
      {IDC_STATIC, "static", "Connected To:", 7, 114, 48, 8, kChild | SS_LEFT | WS_GROUP, 0, 0},
      {IDC_CONNECTED_TO, "static", "", 57, 112, 111, 12,
       kChild | SS_LEFT | SS_SUNKEN | SS_CENTERIMAGE | WS_GROUP, 0, 0},
      {IDC_FORMAT_TEXT, "button", "Text", 18, 255, 30, 10, kChild | BS_AUTORADIOBUTTON, 0, 0},
      {IDC_FORMAT_BINARY, "button", "Binary", 57, 255, 35, 10, kChild | BS_AUTORADIOBUTTON, 0, 0},
      {IDC_STATIC, "button", "Output Format", 7, 243, 306, 29, kChild | BS_GROUPBOX, 0, 0},
      {IDC_STATIC, "button", "Output Directory", 7, 272, 306, 30, kChild | BS_GROUPBOX, 0, 0},
      {IDC_SET_DIR, "button", "Set", 280, 281, 29, 14, kChild | BS_PUSHBUTTON | WS_TABSTOP, 0, 0},
      {IDC_OUTPUT_DIR, "edit", "", 9, 282, 269, 14,
       kChild | ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 0},
  };
  // The count is only expected, not asserted, so the second bound keeps the index inside the table
  // when the template holds more controls.
  for (WORD i = 0; i < nItems && i < 14; ++i) {
    SCOPED_TRACE("control " + std::to_string(i + 1));
    const Item& e = expected[i];
    // Each control starts on a DWORD boundary, while the strings before it may end on any WORD.
    r.AlignDword();
    Item got;
    got.helpId = r.Dword();
    got.exStyle = r.Dword();
    got.style = r.Dword();
    got.x = r.Short();
    got.y = r.Short();
    got.cx = r.Short();
    got.cy = r.Short();
    // The extended template stores the id as a DWORD; as a LONG, 0xFFFFFFFF compares as -1.
    got.nId = static_cast<LONG>(r.Dword());
    got.className = ClassName(r.StringOrOrdinal());
    got.text = r.StringOrOrdinal();
    // The inner read runs first and moves past the count; the count covers only the bytes after
    // it, so 0 skips nothing.
    r.Skip(r.Word());  // creation data
    EXPECT_EQ(got.nId, e.nId);
    EXPECT_EQ(got.className, e.className);
    EXPECT_EQ(got.text, e.text);
    EXPECT_EQ(got.x, e.x);
    EXPECT_EQ(got.y, e.y);
    EXPECT_EQ(got.cx, e.cx);
    EXPECT_EQ(got.cy, e.cy);
    // The whole style is compared, so an extra bit fails as well as a missing one.
    EXPECT_EQ(got.style, e.style) << std::hex << got.style << " against " << e.style;
    EXPECT_EQ(got.exStyle, 0u);
    EXPECT_EQ(got.helpId, 0u);
  }
}

TEST_F(DumperResources, IconHasTwoSixteenColourImages) {
  DWORD nSize = 0;
  const BYTE* p = Resource(RT_GROUP_ICON, IDR_MAINFRAME, &nSize);
  ASSERT_NE(p, nullptr);
  TemplateReader r(p);
  EXPECT_EQ(r.Word(), 0);  // reserved
  EXPECT_EQ(r.Word(), 1);  // icons
  // Fatal, because the loop below reads exactly two entries.
  ASSERT_EQ(r.Word(), 2);
  struct Entry {
    BYTE cx, cy, colours;
    WORD planes, bits, nId;
  };
  const Entry expected[] = {{32, 32, 16, 1, 4, 1}, {16, 16, 16, 1, 4, 2}};
  for (const Entry& e : expected) {
    // Width and height are one byte each: 32 by 32 reads as 0x2020. An entry takes 14 bytes with
    // no padding, so the next follows directly.
    const WORD cxcy = r.Word();
    const WORD colours = r.Word();
    EXPECT_EQ(LOBYTE(cxcy), e.cx);
    EXPECT_EQ(HIBYTE(cxcy), e.cy);
    EXPECT_EQ(LOBYTE(colours), e.colours);
    EXPECT_EQ(r.Word(), e.planes);
    EXPECT_EQ(r.Word(), e.bits);
    r.Dword();  // bytes
    // The directory names its image by resource id, which leads to the separate RT_ICON resource.
    const WORD nId = r.Word();
    EXPECT_EQ(nId, e.nId);
    // The image itself is a 4-bit, one-plane bitmap of that size (height doubled for the mask).
    const BYTE* pImage = Resource(RT_ICON, nId);
    ASSERT_NE(pImage, nullptr);
    BITMAPINFOHEADER bih;
    std::memcpy(&bih, pImage, sizeof bih);
    EXPECT_EQ(bih.biWidth, e.cx);
    EXPECT_EQ(bih.biHeight, 2 * e.cy);
    EXPECT_EQ(bih.biPlanes, 1);
    EXPECT_EQ(bih.biBitCount, 4);
  }
}

TEST_F(DumperResources, VersionBlockCarriesTheFixedFields) {
  DWORD nHandle = 0;
  const DWORD nSize = GetFileVersionInfoSizeA(DUMPER_EXE, &nHandle);
  ASSERT_GT(nSize, 0u);
  // The pointers that VerQueryValueA hands out below point into this buffer, so it must outlive
  // them.
  std::vector<BYTE> data(nSize);
  ASSERT_TRUE(GetFileVersionInfoA(DUMPER_EXE, 0, nSize, data.data()));

  VS_FIXEDFILEINFO* pFixed = nullptr;
  UINT nLength = 0;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&pFixed), &nLength));
  EXPECT_EQ(pFixed->dwFileVersionMS, MAKELONG(3, 1));
  EXPECT_EQ(pFixed->dwFileVersionLS, MAKELONG(270, 0));
  EXPECT_EQ(pFixed->dwProductVersionMS, MAKELONG(3, 1));
  EXPECT_EQ(pFixed->dwProductVersionLS, MAKELONG(270, 0));
  EXPECT_EQ(pFixed->dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(pFixed->dwFileFlags, 0u);
  EXPECT_EQ(pFixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
  EXPECT_EQ(pFixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(pFixed->dwFileSubtype, 0u);

  WORD* pTranslation = nullptr;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&pTranslation), &nLength));
  // Four bytes are a single pair of language and code page.
  ASSERT_EQ(nLength, 4u);
  EXPECT_EQ(pTranslation[0], 0x0409);
  // 1200 is 0x04B0; with language 0x0409 it forms the "040904b0" in the string paths below.
  EXPECT_EQ(pTranslation[1], 1200);

  struct Field {
    const char* name;
    const char* value;  // null: any text that is not empty
  };
  const Field fields[] = {
      {"Comments", ""},
      {"CompanyName", ""},
      {"LegalTrademarks", ""},
      {"PrivateBuild", ""},
      {"SpecialBuild", ""},
      {"FileVersion", "1, 3, 0, 270"},
      {"ProductVersion", "1, 3, 0, 270"},
      {"FileDescription", nullptr},
      {"ProductName", nullptr},
      {"InternalName", nullptr},
      {"OriginalFilename", "Dumper.exe"},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    char* pValue = nullptr;
    const std::string path = std::string("\\StringFileInfo\\040904b0\\") + f.name;
    // A missing key fails even where the expected text is empty, and ends the test before the
    // value is read.
    ASSERT_TRUE(
        VerQueryValueA(data.data(), path.c_str(), reinterpret_cast<void**>(&pValue), &nLength));
    // With a length of 0 the value counts as empty and the pointer is not read.
    const std::string value = nLength ? std::string(pValue) : std::string();
    if (f.value) {
      EXPECT_EQ(value, f.value);
    } else {
      EXPECT_FALSE(value.empty());
    }
  }
}
