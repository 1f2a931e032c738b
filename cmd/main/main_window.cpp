#include "main_window.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell_close.h"

namespace kcd::cmd_main {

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

void ConnectionWindow::closeEvent(QCloseEvent* event) { HideOnUserClose(this, event); }

}  // namespace kcd::cmd_main
