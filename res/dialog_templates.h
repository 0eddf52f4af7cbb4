#pragma once
// The two window templates as data: every control's kind, id, text, position and size in
// dialog units, and its style. The Qt window lays them out at run time from the dialog font;
// the Win32 window turns them into the platform's own in-memory dialog templates. Either way
// the windows keep their proportions with any font and any DPI.
#include <cstdint>
#include <span>

namespace velmar {

enum class ControlKind : uint8_t {
  Label,         // static text; "&&" shows as one "&"
  PlainLabel,    // static text shown exactly as stored
  AddressField,  // IPv4 address: four fields of 0 to 255
  PushButton,
  CheckBox,  // toggles itself when clicked
  Edit,      // single-line edit
  LogBox,    // read-only multi-line edit, vertical scroll bar, wraps at its width
  ProgressBar,
};

enum ControlStyle : uint32_t {
  kStyleNone = 0,
  kHidden = 1u << 0,
  kDefaultButton = 1u << 1,
  kTabStop = 1u << 2,
};

struct ControlTemplate {
  ControlKind kind;
  int id;            // IDC_STATIC for controls the program never addresses
  const char* name;  // the id's name, given to the widget as its object name
  const char* text;
  int x, y, w, h;  // dialog units
  uint32_t style;
};

// Both windows have a caption with the system menu and the close box, no minimise or maximise
// box and a fixed-size modal frame, in 8-point "MS Shell Dlg"; these bits tell them apart.
enum DialogStyle : uint32_t {
  kDialogPlain = 0,
  kTaskBarEntry = 1u << 0,     // an entry in the task bar
  kShownAtCreation = 1u << 1,  // visible from its creation on
  kCentredOnScreen = 1u << 2,  // otherwise centred over its owner
};

struct DialogTemplate {
  int id;
  const char* caption;
  int width, height;                          // client area, dialog units
  std::span<const ControlTemplate> controls;  // in tab order
  uint32_t style = kDialogPlain;
};

// The template's font: 8-point "MS Shell Dlg", normal weight.
inline constexpr char kDialogFontFace[] = "MS Shell Dlg";
inline constexpr int kDialogFontPoints = 8;

const DialogTemplate& MainDialogTemplate();
const DialogTemplate& AboutDialogTemplate();

// IDS_ABOUT_MENU: the ampersand marks the mnemonic letter.
inline constexpr char kAboutMenuText[] = "&About...";

}  // namespace velmar
