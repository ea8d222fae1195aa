// OutputSettings.cpp: the output directory box with its Set button, and the Text and Binary
// radio buttons.
#include "dialog/DumperDlg.h"

void CDumperDlg::OnSetButton() {}

void CDumperDlg::OnTextRadio() {}

void CDumperDlg::OnBinaryRadio() {}
