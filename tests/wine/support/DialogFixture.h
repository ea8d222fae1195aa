// DialogFixture.h: the real CDumperDlg with the scripted fake component, ready for a harness run;
// what most tests of the dialog start from.
//
//   DialogFixture  the call log, the fake component and its registration, the harness, the dialog
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "dialog/DumperDlg.h"
#include "tests/wine/support/DialogHarness.h"
#include "tests/wine/support/FakeDataClient.h"

struct DialogFixture {
  CallLog log;
  FakeDataClient fake{log};
  DialogHarness h;
  FakeComponentRegistration reg{&fake};
  CDumperDlg dlg;

  // Runs the steps, then ends the dialog with Escape.
  void Run(std::vector<DialogHarness::Step> steps) {
    steps.push_back([](DialogHarness& harness) { harness.PostKey(VK_ESCAPE); });
    EXPECT_EQ(h.Run(dlg, std::move(steps)), IDCANCEL);
  }
  IDataClientSink* Sink() { return fake.Sink(); }
};
