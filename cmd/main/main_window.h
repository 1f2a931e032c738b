// The main window: the connection string with a "Copy" button. GUI thread only.
#pragma once

#include <QMainWindow>
#include <string>

namespace kcd::cmd_main {

class ConnectionWindow : public QMainWindow {
 public:
  ConnectionWindow(const std::string& title, std::string connectionString);

  // Builds fresh content (label, then "Copy", in a vertical box), replacing the old one,
  // sizes the window to it and shows it.
  void ShowConnectionString();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  const std::string connectionString_;
};

}  // namespace kcd::cmd_main
