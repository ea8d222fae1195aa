// DumperApp.h: CDumperApp, the application object: runs the main dialog and ends.
#pragma once

#include "classlib/classlib.h"

class CDumperApp : public CWinApp {
 public:
  CDumperApp();

  BOOL InitInstance() override;

  DECLARE_MESSAGE_MAP()
};
