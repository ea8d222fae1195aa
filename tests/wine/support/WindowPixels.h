// WindowPixels.h: the pixels of a rectangle as the window system shows them, for tests that
// compare what is on screen.
#pragma once

#include <windows.h>

#include <vector>

// The rectangle rc of hWnd's device context (hWnd nullptr: of the screen), top-down, one 32-bit
// 0x00RRGGBB value a pixel, row after row; empty when rc is empty.
std::vector<DWORD> CapturePixels(HWND hWnd, const RECT& rc);
