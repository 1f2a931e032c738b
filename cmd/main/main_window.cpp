#include "main_window.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/stdlog.h"
#include "qr_code.h"
#include "shell_close.h"

namespace kcd::cmd_main {
namespace {

// A module's side on screen in device-independent pixels: a connection string's code (53
// modules with its quiet zone) comes out about 265 pixels square, easy for a tablet camera.
constexpr int kQrModulePixels = 5;

// What tells the widgets of one string's block apart from the other's.
struct BlockNames {
  // The object names of the code, the text and "Copy".
  const char* Code;
  const char* Text;
  const char* Copy;
  const char* CodeDescription;  // the code's accessible name
  const char* NoCodeLog;        // followed by the reason, never by the string
};

constexpr BlockNames kPlainBlock{"connectionQrCode", "connectionStringLabel", "copyButton",
                                 "QR code of the connection string",
                                 "Connection string window shows no QR code: "};
constexpr BlockNames kTlsBlock{"tlsConnectionQrCode", "tlsConnectionStringLabel", "tlsCopyButton",
                               "QR code of the TLS connection string",
                               "Connection string window shows no QR code for the TLS string: "};

// The QR code of text for a tablet POS to scan, sharp at the window's device pixel ratio, or
// nullptr when text makes none.
QLabel* QrCodeLabel(const QWidget& window, const std::string& text, const BlockNames& names) {
  // Whole device pixels per module, so the code stays sharp on a scaled screen too.
  const qreal ratio = window.devicePixelRatioF();
  const int pixelsPerModule = std::max(1, qRound(kQrModulePixels * ratio));
  const common::Result<QImage> image = QrCodeImage(text, pixelsPerModule);
  if (!image) {
    common::LogStd(names.NoCodeLog + image.error().Message());
    return nullptr;
  }
  QPixmap pixmap = QPixmap::fromImage(*image);
  pixmap.setDevicePixelRatio(ratio);
  auto* code = new QLabel;
  code->setObjectName(names.Code);
  code->setPixmap(pixmap);
  code->setAccessibleName(names.CodeDescription);
  return code;
}

// Adds text's block to box: its QR code (when it makes one), the text, and a "Copy" button
// that puts exactly the text on the clipboard.
// A string that wraps breaks where its text allows (after "//", "?"): the TLS string, with the
// key and the pin, is wider than a till's screen on one line.
void AddStringBlock(QVBoxLayout& box, const QWidget& window, const std::string& text,
                    const BlockNames& names, bool wrap) {
  if (QLabel* code = QrCodeLabel(window, text, names)) box.addWidget(code, 0, Qt::AlignHCenter);
  const QString shown = QString::fromStdString(text);
  auto* label = new QLabel(shown);
  label->setObjectName(names.Text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  // Wrapped, the text can still be selected and copied by hand as one string.
  if (wrap) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  box.addWidget(label);
  auto* copy = new QPushButton("Copy");
  copy->setObjectName(names.Copy);
  box.addWidget(copy);
  QObject::connect(copy, &QPushButton::clicked, copy,
                   [shown] { QGuiApplication::clipboard()->setText(shown); });
}

}  // namespace

ConnectionWindow::ConnectionWindow(const std::string& title, std::string connectionString,
                                   std::string tlsConnectionString)
    : connectionString_(std::move(connectionString)),
      tlsConnectionString_(std::move(tlsConnectionString)) {
  setObjectName("mainWindow");
  setWindowTitle(QString::fromStdString(title));
}

void ConnectionWindow::ShowConnectionString() {
  auto* content = new QWidget;
  auto* box = new QVBoxLayout(content);
  AddStringBlock(*box, *this, connectionString_, kPlainBlock, false);
  if (!tlsConnectionString_.empty()) {
    auto* heading = new QLabel("With TLS (pinned certificate):");
    heading->setObjectName("tlsConnectionHeading");
    heading->setTextFormat(Qt::PlainText);
    box->addSpacing(heading->fontMetrics().lineSpacing());
    box->addWidget(heading);
    AddStringBlock(*box, *this, tlsConnectionString_, kTlsBlock, true);
  }
  // The old content goes now rather than later (setCentralWidget would only deleteLater it),
  // so the window never holds two copies.
  delete takeCentralWidget();
  setCentralWidget(content);
  adjustSize();
  show();
  raise();
  activateWindow();
}

void ConnectionWindow::closeEvent(QCloseEvent* event) { HideOnUserClose(this, event); }

}  // namespace kcd::cmd_main
