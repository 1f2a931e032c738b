// The main window: the connection string as a QR code and as text, with a "Copy" button.
// GUI thread only.
#pragma once

#include <QMainWindow>
#include <string>

namespace kcd::cmd_main {

class ConnectionWindow : public QMainWindow {
 public:
  ConnectionWindow(const std::string& title, std::string connectionString);

  // Builds fresh content (the QR code, the text, then "Copy", in a vertical box), replacing
  // the old one, sizes the window to it and shows it. A string that makes no QR code (far
  // too long) shows without one; the log line that says so never quotes the string, as it
  // holds the API key.
  void ShowConnectionString();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The QR code for a tablet POS to scan, or nullptr when the string makes none.
  QWidget* QrCodeWidget() const;

  const std::string connectionString_;
};

}  // namespace kcd::cmd_main
