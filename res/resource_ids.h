#pragma once
// Resource and control ids. Plain macros, because the Windows resource compiler reads this
// file too (velmar.rc); C++ code sees the same numbers.
#define IDD_ABOUT 100
#define IDS_ABOUT_MENU 101
#define IDD_MAIN 102
#define IDI_APP 128

#define IDC_PROGRESS 1005
#define IDC_STATUS 1006
#define IDC_CONNECT 1012
#define IDC_UPGRADE 1016
#define IDC_IPADDRESS 1025
#define IDC_ENABLE 1026
#define IDC_UDP_PORT 1027

// The About item's command in the system menu; the low four bits of a system command are
// the platform's, so commands are compared after masking them off.
#define ID_SYS_ABOUT 0x0010
#define IDC_STATIC (-1)
