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

}  // namespace

ConnectionWindow::ConnectionWindow(const std::string& title, std::string connectionString)
    : connectionString_(std::move(connectionString)) {
  setObjectName("mainWindow");
  setWindowTitle(QString::fromStdString(title));
}

void ConnectionWindow::ShowConnectionString() {
  auto* content = new QWidget;
  auto* box = new QVBoxLayout(content);
  auto* label = new QLabel(QString::fromStdString(connectionString_));
  label->setObjectName("connectionStringLabel");
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  auto* copy = new QPushButton("Copy");
  copy->setObjectName("copyButton");
  if (QWidget* code = QrCodeWidget()) box->addWidget(code, 0, Qt::AlignHCenter);
  box->addWidget(label);
  box->addWidget(copy);
  const QString text = QString::fromStdString(connectionString_);
  connect(copy, &QPushButton::clicked, this,
          [text] { QGuiApplication::clipboard()->setText(text); });
  // The old content goes now rather than later (setCentralWidget would only deleteLater it),
  // so the window never holds two copies.
  delete takeCentralWidget();
  setCentralWidget(content);
  adjustSize();
  show();
  raise();
  activateWindow();
}

QWidget* ConnectionWindow::QrCodeWidget() const {
  // Whole device pixels per module, so the code stays sharp on a scaled screen too.
  const qreal ratio = devicePixelRatioF();
  const int pixelsPerModule = std::max(1, qRound(kQrModulePixels * ratio));
  const common::Result<QImage> image = QrCodeImage(connectionString_, pixelsPerModule);
  if (!image) {
    common::LogStd("Connection string window shows no QR code: " + image.error().Message());
    return nullptr;
  }
  QPixmap pixmap = QPixmap::fromImage(*image);
  pixmap.setDevicePixelRatio(ratio);
  auto* code = new QLabel;
  code->setObjectName("connectionQrCode");
  code->setPixmap(pixmap);
  code->setAccessibleName("QR code of the connection string");
  return code;
}

void ConnectionWindow::closeEvent(QCloseEvent* event) { HideOnUserClose(this, event); }

}  // namespace kcd::cmd_main
