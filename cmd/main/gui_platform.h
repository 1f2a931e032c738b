// How the GUI application is created so the service also runs without a desktop.
#pragma once

namespace kcd::cmd_main {

// When the user has not chosen a Qt platform, prefers the X display and falls back to the
// offscreen platform ("xcb;offscreen" with DISPLAY set, "offscreen" without). Without this
// Qt aborts the process when there is no (or a stale) display. Call before QApplication.
void ChooseQtPlatform();

}  // namespace kcd::cmd_main
