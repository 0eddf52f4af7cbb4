/*
 * Holds the contents of the main window and the About box as constant tables and hands each out by
 * read-only reference. A DialogTemplate does not own its controls: its span points into one of the
 * arrays here, which therefore need static storage. The order of the rows is the tab order, so
 * moving a row changes how the keyboard walks the window. The layout tests repeat several of these
 * rectangles as literals, so a moved or resized control needs both places changed.
 */
#include "res/dialog_templates.h"

#include <array>

#include "res/resource_ids.h"

namespace velmar {
namespace {

using K = ControlKind;

// Rows are filled by position: of the two strings the object name comes first, the shown text
// second. Labels carry no name, so lookups by name cannot find them. The last three rows are
// hidden and share the log box's area: Enable covers 285 to 322 across and 25 to 35 down, inside
// the box's 191 to 375 and 15 to 121.
constexpr std::array kMainControls = {
    ControlTemplate{K::Label, IDC_STATIC, nullptr, "Hotspot Mode:", 10, 5, 130, 8, kStyleNone},
    ControlTemplate{K::Label, IDC_STATIC, nullptr, "- Start Velmar while holding F1 && F2 buttons",
                    15, 15, 150, 8, kStyleNone},
    ControlTemplate{K::Label, IDC_STATIC, nullptr, "- Connect this PC to the Tarvenxxxx Network",
                    15, 23, 150, 8, kStyleNone},
    ControlTemplate{K::Label, IDC_STATIC, nullptr, "- Velmar IP address will be 192.168.1.3", 15,
                    31, 150, 8, kStyleNone},
    ControlTemplate{K::Label, IDC_STATIC, nullptr, "Client Mode:", 10, 45, 130, 8, kStyleNone},
    ControlTemplate{K::Label, IDC_STATIC, nullptr, "- With your Velmar configured in Client Mode",
                    15, 55, 150, 8, kStyleNone},
    ControlTemplate{K::Label, IDC_STATIC, nullptr, "- Enter its IP Address in the box below", 15,
                    63, 150, 8, kStyleNone},
    ControlTemplate{K::Label, IDC_STATIC, nullptr,
                    "- Start the Velmar while holding F1 && F3 buttons", 15, 71, 150, 8,
                    kStyleNone},
    ControlTemplate{K::Label, IDC_STATIC, nullptr, "Enter IP Address for Velmar:", 10, 85, 120, 8,
                    kStyleNone},
    ControlTemplate{K::AddressField, IDC_IPADDRESS, "IDC_IPADDRESS", "", 20, 96, 105, 15, kTabStop},
    ControlTemplate{K::PushButton, IDC_CONNECT, "IDC_CONNECT", "Connect", 20, 113, 105, 14,
                    kTabStop | kDefaultButton},
    ControlTemplate{K::PushButton, IDC_UPGRADE, "IDC_UPGRADE", "Upgrade Velmar", 20, 130, 105, 14,
                    kTabStop},
    ControlTemplate{K::Label, IDC_STATIC, nullptr, "Status:", 191, 5, 130, 8, kStyleNone},
    ControlTemplate{K::LogBox, IDC_STATUS, "IDC_STATUS", "", 191, 15, 184, 106, kStyleNone},
    ControlTemplate{K::ProgressBar, IDC_PROGRESS, "IDC_PROGRESS", "", 190, 130, 176, 13,
                    kStyleNone},
    ControlTemplate{K::Label, IDC_STATIC, nullptr,
                    "For help with your Velmar, contact Tarven technical support.", 110, 160, 350,
                    8, kStyleNone},
    ControlTemplate{K::CheckBox, IDC_ENABLE, "IDC_ENABLE", "Enable", 285, 25, 37, 10,
                    kTabStop | kHidden},
    ControlTemplate{K::Label, IDC_STATIC, nullptr, "UDP Port", 211, 14, 30, 8, kHidden},
    ControlTemplate{K::Edit, IDC_UDP_PORT, "IDC_UDP_PORT", "", 209, 24, 68, 14, kTabStop | kHidden},
};

// The button's id 1 is the platform's own IDOK, which is why it has no macro among the control
// ids.
constexpr std::array kAboutControls = {
    ControlTemplate{K::PlainLabel, IDC_STATIC, nullptr, "Velmar Bootloader Utility 2.0.1", 19, 10,
                    119, 8, kStyleNone},
    ControlTemplate{K::PlainLabel, IDC_STATIC, nullptr, "Upgrades the Velmar over UDP.", 19, 25,
                    119, 8, kStyleNone},
    ControlTemplate{K::PushButton, 1, "IDOK", "OK", 178, 7, 50, 16, kTabStop | kDefaultButton},
};

// The array converts to a span that takes its length from the type, so an added row needs no count
// changed.
const DialogTemplate kMain{IDD_MAIN,      "Tarven Velmar Bootloader Utility v2.0.1",
                           391,           175,
                           kMainControls, kTaskBarEntry | kShownAtCreation | kCentredOnScreen};
const DialogTemplate kAbout{
    IDD_ABOUT, "About Tarven Velmar Bootloader Utility", 235, 55, kAboutControls, kDialogPlain};

}  // namespace

// The reference stays valid until static objects are destroyed, so callers may keep it.
const DialogTemplate& MainDialogTemplate() {
  return kMain;
}
const DialogTemplate& AboutDialogTemplate() {
  return kAbout;
}

}  // namespace velmar
