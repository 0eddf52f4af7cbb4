#pragma once
// Windows owned by the main window (the About box, the exit question) stay off the task bar,
// as owned windows are on Windows. Being transient for the main window is not enough on X11:
// window managers such as icewm list transient dialogs unless the window itself asks not to
// be listed.
class QWidget;

namespace velmar {

// Asks the window manager to leave the window off its task bar. Call before the window is
// first shown; does nothing on platforms other than X11.
void KeepOffTaskBar(QWidget& window);

}  // namespace velmar
