// The GUI application's platform, chosen before it exists, and the end of its loop.
#pragma once

namespace kcd::cmd_main {

// When the user has not chosen a Qt platform, prefers the X display and falls back to the
// offscreen platform ("xcb;offscreen" with DISPLAY set, "offscreen" without). Without this
// Qt aborts the process when there is no (or a stale) display. Call before QApplication.
void ChooseQtPlatform();

// A quitLoop for Shutdown: posts QCoreApplication::exit(0) to the application's thread.
// exit(0) rather than quit(): quit() first asks the windows to close, and a window that
// only hides on close would veto it. Does nothing when no application exists. Any thread.
void QuitGuiLoop();

}  // namespace kcd::cmd_main
