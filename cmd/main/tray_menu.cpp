#include "tray_menu.h"

namespace kcd::cmd_main {

QMenu* BuildTrayMenu(const std::string& version, TrayMenuActions actions) {
  auto* menu = new QMenu;
  menu->setObjectName("trayMenu");
  // A context menu does not show its title; it names the menu for accessibility tools.
  menu->setTitle("Kestrovane CashDrawer Menu");
  // The version keeps its own line feed, as it is stored.
  QAction* versionItem =
      menu->addAction(QString::fromStdString("Kestrovane-CashDrawer " + version));
  versionItem->setEnabled(false);
  menu->addSeparator();
  QObject::connect(menu->addAction("Connection String"), &QAction::triggered, menu,
                   [f = std::move(actions.ConnectionString)] { f(); });
  QObject::connect(menu->addAction("Open API Docs"), &QAction::triggered, menu,
                   [f = std::move(actions.OpenApiDocs)] { f(); });
  QObject::connect(menu->addAction("Logs"), &QAction::triggered, menu,
                   [f = std::move(actions.Logs)] { f(); });
  menu->addSeparator();
  QObject::connect(menu->addAction("Quit"), &QAction::triggered, menu,
                   [f = std::move(actions.Quit)] { f(); });
  return menu;
}

}  // namespace kcd::cmd_main
