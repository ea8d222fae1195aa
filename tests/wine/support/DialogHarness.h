// DialogHarness.h: runs the real CDumperDlg (or any CDialog) modally under Wine and drives it
// from a script of steps, on the dialog's own thread, inside its modal loop.
//
//   DialogHarness        COM and the rich edit control for this thread; Run; helpers for steps
//   DialogHarness::Step  one step of a script: a function given the harness
//
// Use, in a GoogleTest test (see tests/wine/dialog/ for many):
//
//   CallLog log;
//   FakeDataClient fake(log);             // the scripted component (FakeDataClient.h)
//   DialogHarness h;                      // CoInitialize, AfxInitRichEdit
//   FakeComponentRegistration reg(&fake);  // CoCreateInstance now gives the fake
//   CDumperDlg dlg;
//   INT_PTR result = h.Run(dlg, {
//       [&](DialogHarness& h) { fake.Sink()->OnPlaying(1); },        // a sink call
//       [&](DialogHarness& h) { EXPECT_EQ(h.LogText(), "Playing\r\n"); },
//       [&](DialogHarness& h) { h.PostKey(VK_ESCAPE); },              // ends the dialog
//   });
//   EXPECT_EQ(result, IDCANCEL);
//
// How steps run: a thread timer ticks every few milliseconds while DoModal runs. Once the dialog
// is visible, each tick runs the next step. Timer messages come only when the thread's queue is
// empty, so a step sees everything that the previous steps posted (keys, clicks, WM_CLOSE) already
// handled. A step may also call Pump to have the posted messages handled at once.
//
// Message boxes that appear on the thread (also before the dialog exists, from WM_CREATE) are
// read and closed with OK at the next tick; their texts are in MessageBoxTexts.
//
// Run fails the test (ADD_FAILURE) when the dialog is still open timeoutMs after the start, and
// ends it then, so a test never hangs; and when the dialog ended (or never opened) before every
// step had run.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "classlib/classlib.h"

class DialogHarness {
 public:
  using Step = std::function<void(DialogHarness&)>;

  DialogHarness();
  ~DialogHarness();
  DialogHarness(const DialogHarness&) = delete;
  DialogHarness& operator=(const DialogHarness&) = delete;

  // DoModal with the steps; returns what DoModal returned.
  INT_PTR Run(CDialog& dlg, std::vector<Step> steps, DWORD timeoutMs = 20000);

  // ---- for steps ----
  HWND Dialog() const;
  HWND Item(int nId) const;
  // The control's text by WM_GETTEXT (the log's line ends are CR LF).
  std::string Text(int nId) const;
  std::string LogText() const;
  // BM_CLICK on the button: BN_CLICKED reaches the dialog before this returns.
  void Click(int nId) const;
  // A key pressed and released on the window with the focus, posted so that it goes through the
  // modal loop and the dialog manager like a real key (Enter, Escape, Tab).
  void PostKey(UINT vk) const;
  // The same with Alt held (WM_SYSKEYDOWN): PostAltKey(VK_F4) is Alt+F4.
  void PostAltKey(UINT vk) const;
  // Handles the messages that are waiting, through the dialog manager.
  void Pump() const;
  // Selects characters [nStart, nEnd) of the log, as the user would with the mouse.
  void SelectLogText(long nStart, long nEnd) const;
  // TRUE when the log's last line that holds text is within the control's visible area.
  bool IsLastLogLineVisible() const;

  // ---- after Run ----
  const std::vector<std::string>& MessageBoxTexts() const { return m_boxTexts; }
  // Whether the dialog window was ever shown.
  bool DialogWasShown() const { return m_bShown; }

 private:
  static void CALLBACK OnTick(HWND, UINT, UINT_PTR, DWORD);
  void Tick();
  void CloseMessageBoxes();

  CDialog* m_pDlg = nullptr;
  std::vector<Step> m_steps;
  size_t m_nNext = 0;
  bool m_bInStep = false;
  bool m_bShown = false;
  bool m_bTimedOut = false;
  DWORD m_dwStart = 0;
  DWORD m_dwTimeout = 0;
  std::vector<std::string> m_boxTexts;
};
