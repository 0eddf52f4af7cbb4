#pragma once
// A window template of res/dialog_templates.cpp as the platform's extended dialog template in
// memory, ready for the dialog-box functions: the dialog manager then lays the controls out in
// dialog units of the template's font, exactly as it would from a compiled .rc.
#include <windows.h>

#include <cstdint>
#include <vector>

#include "res/dialog_templates.h"

namespace velmar::win32 {

class CDialogTemplate {
 public:
  explicit CDialogTemplate(const DialogTemplate& dialogTemplate);

  const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

  // The styles a template row becomes: the window class's name, style and extended style.
  struct ControlStyle {
    const wchar_t* className;
    DWORD style;
    DWORD exStyle;
  };
  static ControlStyle StyleOf(const ControlTemplate& control);
  static DWORD DialogStyleOf(const DialogTemplate& dialogTemplate);
  static DWORD DialogExStyleOf(const DialogTemplate& dialogTemplate);

 private:
  void Add(WORD word) { words_.push_back(word); }
  void AddDword(DWORD value);
  void AddText(const char* text);  // code page 1252, ended by a zero word
  void AddText(const wchar_t* text);
  void AlignToDword();

  std::vector<WORD> words_;  // WORD-aligned storage; items start on DWORD boundaries
};

}  // namespace velmar::win32
