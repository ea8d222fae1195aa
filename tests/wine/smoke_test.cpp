#include <windows.h>
#include <gtest/gtest.h>

TEST(WineSmoke, CreatesAWindowOnTheDisplay) {
  HWND hwnd = CreateWindowExA(0, "STATIC", "x", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                              GetModuleHandle(nullptr), nullptr);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(DestroyWindow(hwnd));
}
