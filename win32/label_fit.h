#pragma once
// Widens a dialog's labels whose text needs more room than their template gives, as far as
// the dialog's right edge: a stand-in for the template's font may run wider than the one it
// was laid out for, and a label would otherwise wrap and lose its last words.
#include <windows.h>

namespace velmar::win32 {

void FitLabelsToText(HWND dialog);

}  // namespace velmar::win32
