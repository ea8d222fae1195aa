// TestMain.cpp: main of every component test program: Winsock for the fake servers, and the
// component registered in the test prefix as the project's scripts register it.
#include <gtest/gtest.h>

#include "tests/wine/component/TestHost.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  WSADATA wsaData;
  if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) return 2;
  if (testhost::RegisterComponent() != 0) {
    fprintf(stderr, "regsvr32 %s failed\n", testhost::ComponentPath().c_str());
    return 2;
  }
  testhost::UseOwnDiscoveryPort();
  int rc = RUN_ALL_TESTS();
  WSACleanup();
  return rc;
}
