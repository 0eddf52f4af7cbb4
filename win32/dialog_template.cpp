#include "win32/dialog_template.h"

#include <commctrl.h>

#include "win32/code_page.h"

namespace velmar::win32 {

CDialogTemplate::ControlStyle CDialogTemplate::StyleOf(const ControlTemplate& control) {
  ControlStyle result{WC_STATICW, WS_CHILD, 0};
  switch (control.kind) {
    case ControlKind::Label:
      result.style |= SS_LEFT | WS_GROUP;
      break;
    case ControlKind::PlainLabel:
      result.style |= SS_LEFT | SS_NOPREFIX | WS_GROUP;
      break;
    case ControlKind::AddressField:
      result.className = WC_IPADDRESSW;
      break;
    case ControlKind::PushButton:
      result.className = WC_BUTTONW;
      result.style |= (control.style & kDefaultButton) != 0 ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
      break;
    case ControlKind::CheckBox:
      result.className = WC_BUTTONW;
      result.style |= BS_AUTOCHECKBOX;
      break;
    case ControlKind::Edit:
      result.className = WC_EDITW;
      result.style |= ES_LEFT | ES_AUTOHSCROLL | WS_BORDER;
      break;
    case ControlKind::LogBox:
      // No ES_AUTOHSCROLL: long lines wrap at the box's width.
      result.className = WC_EDITW;
      result.style |=
          ES_LEFT | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL | WS_BORDER;
      break;
    case ControlKind::ProgressBar:
      result.className = PROGRESS_CLASSW;
      result.style |= WS_BORDER;
      break;
  }
  if ((control.style & kHidden) == 0) result.style |= WS_VISIBLE;
  if ((control.style & kTabStop) != 0) result.style |= WS_TABSTOP;
  return result;
}

DWORD CDialogTemplate::DialogStyleOf(const DialogTemplate& dialogTemplate) {
  // DS_SHELLFONT: "MS Shell Dlg" maps to the system's current dialog face.
  DWORD style = DS_MODALFRAME | DS_SHELLFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU;
  if ((dialogTemplate.style & kShownAtCreation) != 0) style |= WS_VISIBLE;
  if ((dialogTemplate.style & kCentredOnScreen) != 0) style |= DS_CENTER;
  return style;
}

DWORD CDialogTemplate::DialogExStyleOf(const DialogTemplate& dialogTemplate) {
  return (dialogTemplate.style & kTaskBarEntry) != 0 ? WS_EX_APPWINDOW : 0;
}

void CDialogTemplate::AddDword(DWORD value) {
  Add(LOWORD(value));
  Add(HIWORD(value));
}

void CDialogTemplate::AddText(const char* text) {
  AddText(Widen(text).c_str());
}

void CDialogTemplate::AddText(const wchar_t* text) {
  for (; *text != L'\0'; ++text) Add(static_cast<WORD>(*text));
  Add(0);
}

void CDialogTemplate::AlignToDword() {
  if (words_.size() % 2 != 0) Add(0);
}

// The layout of DLGTEMPLATEEX and DLGITEMTEMPLATEEX, field by field; the dialog functions read
// it from a DWORD-aligned buffer, which the vector's allocation is.
CDialogTemplate::CDialogTemplate(const DialogTemplate& dialogTemplate) {
  Add(1);       // dlgVer
  Add(0xFFFF);  // signature: the extended form
  AddDword(0);  // helpID
  AddDword(DialogExStyleOf(dialogTemplate));
  AddDword(DialogStyleOf(dialogTemplate));
  Add(static_cast<WORD>(dialogTemplate.controls.size()));
  Add(0);  // x and y: the dialog is centred
  Add(0);
  Add(static_cast<WORD>(dialogTemplate.width));
  Add(static_cast<WORD>(dialogTemplate.height));
  Add(0);  // no menu
  Add(0);  // the standard dialog class
  AddText(dialogTemplate.caption);
  Add(kDialogFontPoints);
  Add(FW_NORMAL);
  Add(MAKEWORD(FALSE, DEFAULT_CHARSET));  // italic, charset
  AddText(kDialogFontFace);

  for (const ControlTemplate& control : dialogTemplate.controls) {
    AlignToDword();
    const ControlStyle style = StyleOf(control);
    AddDword(0);  // helpID
    AddDword(style.exStyle);
    AddDword(style.style);
    Add(static_cast<WORD>(control.x));
    Add(static_cast<WORD>(control.y));
    Add(static_cast<WORD>(control.w));
    Add(static_cast<WORD>(control.h));
    AddDword(static_cast<DWORD>(control.id));
    AddText(style.className);
    AddText(control.text);
    Add(0);  // no creation data
  }
}

}  // namespace velmar::win32
