// The main window: the connection string as a QR code and as text, with a "Copy" button, and
// the same for the TLS connection string when there is one. GUI thread only.
#pragma once

#include <QMainWindow>
#include <string>

namespace kcd::cmd_main {

class ConnectionWindow : public QMainWindow {
 public:
  // An empty tlsConnectionString (TLS off) leaves its block out.
  ConnectionWindow(const std::string& title, std::string connectionString,
                   std::string tlsConnectionString = "");

  // Builds fresh content, replacing the old one, sizes the window to it and shows it: in a
  // vertical box the QR code, the text, then "Copy"; with a TLS string, below them a line
  // saying what follows, then its QR code, its text and its own "Copy". A string that makes
  // no QR code (far too long) shows without one; the log line that says so never quotes the
  // string, as it holds the API key.
  void ShowConnectionString();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  const std::string connectionString_;
  const std::string tlsConnectionString_;
};

}  // namespace kcd::cmd_main
