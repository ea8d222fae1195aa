// resource.h: ids of the dumper's resources and of the controls of its dialog.
#pragma once

#define IDD_DUMPER_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_LOG 1000
#define IDC_CONNECT 1001
#define IDC_METER_AREA 1002
#define IDC_DISCONNECT 1003
#define IDC_SERVER 1004
#define IDC_AUTO_CONNECT 1005
#define IDC_CONNECTED_TO 1007
#define IDC_FORMAT_TEXT 1008
#define IDC_FORMAT_BINARY 1009
#define IDC_SET_DIR 1010
#define IDC_OUTPUT_DIR 1011

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
