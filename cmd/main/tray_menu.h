// The tray menu's seven items. GUI thread only.
#pragma once

#include <QMenu>
#include <functional>
#include <string>

namespace kcd::cmd_main {

struct TrayMenuActions {
  std::function<void()> ConnectionString;
  std::function<void()> OpenApiDocs;
  std::function<void()> Logs;
  std::function<void()> Quit;
};

// A menu titled "Kestrovane CashDrawer Menu": the disabled version item, a separator,
// "Connection String", "Open API Docs", "Logs", a separator, "Quit". The caller owns it.
QMenu* BuildTrayMenu(const std::string& version, TrayMenuActions actions);

}  // namespace kcd::cmd_main
