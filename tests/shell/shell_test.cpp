// The shell driven as a user would: menu actions, buttons and close requests, on a real
// QApplication (offscreen platform) with the real clipboard.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFontInfo>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "log_window.h"
#include "qr_scan.h"
#include "shell.h"

namespace kcd::cmd_main {
namespace {

// Drives a Shell on the GUI thread through its menu actions, mouse clicks and close requests, then
// reads the result from widgets found by object name, the clipboard, captured stderr and recorded
// callbacks. ShellTest supplies a shell with the plain connection string alone, whose shutdown and
// URL callbacks write into the fixture. ShellShowingConnections supplies one with chosen strings
// and its connection window already opened, for TLS and overlong strings. QApplication and the
// clipboard are shared by the whole process, so tests that check the clipboard or the application
// icon first put a known value there.
constexpr char kVersion[] = "v1.2.0\n";
constexpr char kConnection[] = "kestrovane_cashdrawer://k3y-With+Signs@192.168.7.21:8123";
// Differs from kConnection in the port and the query part, so a block that shows, copies or
// encodes the other block's string fails its comparison.
constexpr char kTlsConnection[] =
    "kestrovane_cashdrawer://k3y-With+Signs@192.168.7.21:8124?tls=sha256:"
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A shell with these connection strings, its connection window shown as "Connection String"
// in the tray menu shows it.
std::unique_ptr<Shell> ShellShowingConnections(const std::string& plain, const std::string& tls) {
  ShellSettings settings;
  settings.Version = kVersion;
  settings.ConnectionString = plain;
  settings.TlsConnectionString = tls;
  auto shell = std::make_unique<Shell>(*qApp, std::move(settings));
  // CreateMainWindow is not called first: choosing the menu item must be enough to build and show
  // the window. If no action has this text, nothing is triggered and the caller's checks on the
  // window fail instead.
  for (QAction* a : shell->Menu().actions())
    if (a->text() == "Connection String") a->trigger();
  return shell;
}

// Each string's block in the connection window, by its widgets' object names.
struct ConnectionBlock {
  const char* Code;
  const char* Text;
  const char* Copy;
  // The exact text expected in the label, on the clipboard after a click, and from scanning the
  // code.
  const char* Want;
};
// The TLS object names all start with "tls"; WithoutATlsStringNoTlsWidgetExists searches by that
// prefix, so a new TLS widget needs it too.
constexpr ConnectionBlock kBothBlocks[] = {
    {"connectionQrCode", "connectionStringLabel", "copyButton", kConnection},
    {"tlsConnectionQrCode", "tlsConnectionStringLabel", "tlsCopyButton", kTlsConnection},
};

// GoogleTest builds a new fixture for each test, so shutdown counts, opened URLs and window
// content do not carry over from one test to the next.
class ShellTest : public testing::Test {
 protected:
  ShellTest() {
    ShellSettings settings;
    settings.Version = kVersion;
    settings.ConnectionString = kConnection;
    settings.Port = 8123;
    settings.Shutdown = [this] { ++shutdowns_; };
    shell_ = std::make_unique<Shell>(*qApp, std::move(settings));
    // Replaces the real browser. The lambda reads browserFailure_ at call time, so a test can
    // switch from success to failure halfway; the URL is recorded in both cases.
    shell_->SetUrlOpener([this](const std::string& url) -> common::Status {
      openedUrls_.push_back(url);
      if (browserFailure_.empty()) return {};
      return common::Error(browserFailure_);
    });
    shell_->CreateMainWindow();
    shell_->CreateLogWindow("2026-01-01 old line\nsecond old line\n");
    shell_->HideMainWindow();
  }

  // Matches the whole text and returns the first hit. A missing item is recorded as a failure
  // before null is returned, so the report names the text that was looked for.
  QAction* Item(const QString& text) {
    for (QAction* a : shell_->Menu().actions())
      if (a->text() == text) return a;
    ADD_FAILURE() << "no menu item " << text.toStdString();
    return nullptr;
  }

  int shutdowns_ = 0;
  std::vector<std::string> openedUrls_;
  // Empty means that opening the browser succeeds.
  std::string browserFailure_;
  // Declared last so that it is destroyed first: the shell holds lambdas that write to the members
  // above through this, and those must outlive it.
  std::unique_ptr<Shell> shell_;
};

TEST_F(ShellTest, TrayMenuHasItsSevenItemsInOrder) {
  QMenu& menu = shell_->Menu();
  EXPECT_EQ(menu.title(), "Kestrovane CashDrawer Menu");
  // Text is not compared for separators; they only need to stand in the right place and be
  // enabled.
  struct Expected {
    QString Text;
    bool Separator;
    bool Enabled;
  };
  const std::vector<Expected> expected = {
      {"Kestrovane-CashDrawer v1.2.0\n", false, false},
      {"", true, true},
      {"Connection String", false, true},
      {"Open API Docs", false, true},
      {"Logs", false, true},
      {"", true, true},
      {"Quit", false, true},
  };
  const QList<QAction*> actions = menu.actions();
  // Must stop the test on a mismatch, because the loop indexes actions by the positions of
  // expected.
  ASSERT_EQ(actions.size(), qsizetype(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i + 1));
    EXPECT_EQ(actions[i]->isSeparator(), expected[i].Separator);
    if (!expected[i].Separator) {
      EXPECT_EQ(actions[i]->text(), expected[i].Text);
    }
    EXPECT_EQ(actions[i]->isEnabled(), expected[i].Enabled);
  }
  // Without a tray (offscreen) nothing is installed and the service runs on.
  EXPECT_FALSE(shell_->InstallTray());
}

TEST_F(ShellTest, WindowsStartHidden) {
  ASSERT_NE(shell_->MainWindow(), nullptr);
  ASSERT_NE(shell_->LogWindow(), nullptr);
  EXPECT_FALSE(shell_->MainWindow()->isVisible());
  EXPECT_FALSE(shell_->LogWindow()->isVisible());
  // The version goes into the title unchanged, including its trailing newline, as it does in the
  // first menu item.
  EXPECT_EQ(shell_->MainWindow()->windowTitle(), "Kestrovane CashDrawer v1.2.0\n");
  // The connection content is built only when the menu item is chosen, so the window made by
  // CreateMainWindow has no label yet.
  EXPECT_EQ(shell_->MainWindow()->findChild<QLabel*>("connectionStringLabel"), nullptr);
}

TEST_F(ShellTest, ConnectionStringBuildsFreshContentEachTime) {
  QWidget* window = shell_->MainWindow();
  // A QPointer turns null when its label is deleted. If the second label were allocated at the
  // first one's address, the comparison below would therefore still see two different values; a
  // raw pointer would not.
  QPointer<QLabel> previous;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("choice " + std::to_string(round + 1));
    Item("Connection String")->trigger();
    EXPECT_TRUE(window->isVisible());
    const QList<QLabel*> labels = window->findChildren<QLabel*>("connectionStringLabel");
    // findChildren searches the whole tree, so old content must be out of the window by the time
    // trigger() returns, even if its deletion is deferred.
    ASSERT_EQ(labels.size(), 1) << "old content must be replaced, not kept";
    QLabel* label = labels.front();
    EXPECT_NE(label, previous.data());
    EXPECT_EQ(label->text(), kConnection);
    // With plain text fixed, Qt does not guess the format, so no character of the string can be
    // taken as markup.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_FALSE(label->wordWrap());
    EXPECT_TRUE(label->alignment() & Qt::AlignLeft);
    auto* copy = window->findChild<QPushButton*>("copyButton");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->text(), "Copy");
    // QR code, label, button, top to bottom in one vertical box.
    auto* box = qobject_cast<QVBoxLayout*>(label->parentWidget()->layout());
    ASSERT_NE(box, nullptr);
    // Checked before the itemAt calls, which return null for an index past the end.
    ASSERT_EQ(box->count(), 3);
    EXPECT_EQ(box->itemAt(0)->widget(), window->findChild<QLabel*>("connectionQrCode"));
    EXPECT_EQ(box->itemAt(1)->widget(), label);
    EXPECT_EQ(box->itemAt(2)->widget(), copy);
    // The window takes its content's natural size: the whole string is visible.
    EXPECT_GE(label->width(), label->sizeHint().width());
    previous = label;
  }
  // Objects passed to deleteLater go away only when their DeferredDelete event is handled, and no
  // event loop runs here. Sending those events by hand, to all receivers, lets the next count see
  // what really remains after two rounds.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window->findChildren<QLabel*>().size(), 2);  // the QR code and the text
}

TEST_F(ShellTest, ConnectionStringWindowShowsAQrCodeOfExactlyTheString) {
  if (!qr_testing::HaveZbarimg()) GTEST_SKIP() << "zbarimg missing (zbar-tools)";
  Item("Connection String")->trigger();
  auto* code = shell_->MainWindow()->findChild<QLabel*>("connectionQrCode");
  ASSERT_NE(code, nullptr);
  // Scans the label's pixmap, not a picture of the window, so cropping by the label would go
  // unnoticed here; the width check at the end covers that.
  const common::Result<std::string> scanned = qr_testing::ScanQrCode(code->pixmap().toImage());
  ASSERT_TRUE(scanned.has_value()) << scanned.error().Message();
  EXPECT_EQ(*scanned, kConnection);
  // Compares in widget units: a pixmap 400 pixels wide with a device pixel ratio of 2 needs a
  // label only 200 wide.
  EXPECT_GE(code->width(), code->pixmap().deviceIndependentSize().width()) << "code cut off";
}

TEST(ShellConnectionWindowTest, AStringTooLongForAQrCodeShowsAsTextAloneAndIsNotLogged) {
  // The string comes to 24 + 3,010 + 15 = 3,049 characters, above the 2,953 bytes that the largest
  // QR code can hold. The readable marker stands at the front of the key, so even a log line that
  // cut the string short would be caught.
  const std::string key = "tooLongKey" + std::string(3000, 'k');
  ShellSettings settings;
  settings.Version = kVersion;
  settings.ConnectionString = "kestrovane_cashdrawer://" + key + "@127.0.0.1:8123";
  // Passes settings by copy, not by move, because the label is compared with
  // settings.ConnectionString afterwards.
  Shell shell(*qApp, settings);
  // Capturing starts after construction, so err holds just what choosing the menu item wrote.
  testing::internal::CaptureStderr();
  for (QAction* a : shell.Menu().actions())
    if (a->text() == "Connection String") a->trigger();
  const std::string err = testing::internal::GetCapturedStderr();
  QWidget* window = shell.MainWindow();
  ASSERT_TRUE(window->isVisible());
  EXPECT_EQ(window->findChild<QLabel*>("connectionQrCode"), nullptr);
  auto* label = window->findChild<QLabel*>("connectionStringLabel");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text().toStdString(), settings.ConnectionString);
  EXPECT_NE(window->findChild<QPushButton*>("copyButton"), nullptr);
  EXPECT_NE(err.find("no QR code"), std::string::npos) << err;
  EXPECT_EQ(err.find("tooLongKey"), std::string::npos) << "the key reached the log";
}

TEST_F(ShellTest, CopyPutsExactlyTheConnectionStringOnTheClipboard) {
  // Without this, text left by an earlier test could make the check pass although the button did
  // nothing.
  QGuiApplication::clipboard()->setText("something else\n");
  Item("Connection String")->trigger();
  auto* copy = shell_->MainWindow()->findChild<QPushButton*>("copyButton");
  ASSERT_NE(copy, nullptr);
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), kConnection);
}

TEST_F(ShellTest, WithoutATlsStringNoTlsWidgetExists) {
  Item("Connection String")->trigger();
  // Asks for QWidget rather than QLabel so that a stray button or container is found as well.
  const QList<QWidget*> tls =
      shell_->MainWindow()->findChildren<QWidget*>(QRegularExpression("^tls"));
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(tls.isEmpty()) << tls.front()->objectName().toStdString();
}

TEST(ShellTlsConnectionTest, EachBlockShowsItsOwnStringAndCopiesExactlyIt) {
  const std::unique_ptr<Shell> shell = ShellShowingConnections(kConnection, kTlsConnection);
  QWidget* window = shell->MainWindow();
  ASSERT_TRUE(window->isVisible());
  for (const ConnectionBlock& b : kBothBlocks) {
    SCOPED_TRACE(b.Text);
    auto* label = window->findChild<QLabel*>(b.Text);
    auto* copy = window->findChild<QPushButton*>(b.Copy);
    ASSERT_NE(label, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(label->text().toStdString(), b.Want);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_GE(label->width(), label->sizeHint().width()) << "string cut off";
    EXPECT_EQ(copy->text(), "Copy");
    // Reset in every round, so each button has to write the clipboard itself.
    QGuiApplication::clipboard()->setText("something else\n");
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), b.Want);
  }
  auto* heading = window->findChild<QLabel*>("tlsConnectionHeading");
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->textFormat(), Qt::PlainText);
  EXPECT_FALSE(heading->text().isEmpty());
  // Today's block first, then the heading and the TLS block, top to bottom.
  int bottom = -1;
  for (const char* name :
       {"connectionQrCode", "connectionStringLabel", "copyButton", "tlsConnectionHeading",
        "tlsConnectionQrCode", "tlsConnectionStringLabel", "tlsCopyButton"}) {
    auto* widget = window->findChild<QWidget*>(name);
    ASSERT_NE(widget, nullptr) << name;
    // bottom() is top + height - 1, so a widget at top 0 with height 20 ends at 19 and its direct
    // neighbour at 20 passes. Starting from -1 lets the first widget sit at 0.
    EXPECT_GT(widget->geometry().top(), bottom) << name << " is not below the one before";
    bottom = widget->geometry().bottom();
  }
}

TEST(ShellTlsConnectionTest, WithARealKeyAndPinTheWindowFitsASmallTillScreen) {
  // A key and a pin of 64 hex digits each: on one line the TLS string is some 1,400 pixels
  // wide, wider than a 1024x768 till, where the window would cover the tray and cut it off.
  const std::string key(64, 'e'), pin(64, 'c');
  const std::string plain = "kestrovane_cashdrawer://" + key + "@192.168.107.121:12345";
  // This string has 186 characters against 110 for the plain one, which is why the checks below
  // let the TLS label wrap but want the plain label on one line.
  const std::string tls =
      "kestrovane_cashdrawer://" + key + "@192.168.107.121:12346?tls=sha256:" + pin;
  const std::unique_ptr<Shell> shell = ShellShowingConnections(plain, tls);
  QWidget* window = shell->MainWindow();
  EXPECT_LE(window->width(), 1024);
  auto* label = window->findChild<QLabel*>("tlsConnectionStringLabel");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text().toStdString(), tls);
  // For wrapped text the width says nothing about clipping; the label must be at least as tall as
  // the text needs at the width it was given.
  EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "string cut off";
  auto* plainLabel = window->findChild<QLabel*>("connectionStringLabel");
  ASSERT_NE(plainLabel, nullptr);
  EXPECT_GE(plainLabel->width(), plainLabel->sizeHint().width()) << "string cut off";
}

TEST(ShellTlsConnectionTest, EachQrCodeIsOfExactlyItsOwnString) {
  if (!qr_testing::HaveZbarimg()) GTEST_SKIP() << "zbarimg missing (zbar-tools)";
  const std::unique_ptr<Shell> shell = ShellShowingConnections(kConnection, kTlsConnection);
  for (const ConnectionBlock& b : kBothBlocks) {
    SCOPED_TRACE(b.Code);
    auto* code = shell->MainWindow()->findChild<QLabel*>(b.Code);
    ASSERT_NE(code, nullptr);
    const common::Result<std::string> scanned = qr_testing::ScanQrCode(code->pixmap().toImage());
    ASSERT_TRUE(scanned.has_value()) << scanned.error().Message();
    // Both codes are in the window at once, so this also fails if the two were swapped.
    EXPECT_EQ(*scanned, b.Want);
    EXPECT_GE(code->width(), code->pixmap().deviceIndependentSize().width()) << "code cut off";
  }
}

TEST(ShellTlsConnectionTest, ATlsStringTooLongForAQrCodeLosesOnlyItsOwnCodeAndIsNotLogged) {
  // 3,125 characters in all, again too many for a QR code, while kConnection stays short enough to
  // keep its own.
  const std::string tls = "kestrovane_cashdrawer://tooLongKey" + std::string(3000, 'k') +
                          "@127.0.0.1:8124?tls=sha256:" + std::string(64, 'a');
  // Starts before the shell exists, so the key must stay out of construction messages too.
  testing::internal::CaptureStderr();
  const std::unique_ptr<Shell> shell = ShellShowingConnections(kConnection, tls);
  const std::string err = testing::internal::GetCapturedStderr();
  QWidget* window = shell->MainWindow();
  EXPECT_NE(window->findChild<QLabel*>("connectionQrCode"), nullptr);
  EXPECT_EQ(window->findChild<QLabel*>("tlsConnectionQrCode"), nullptr);
  auto* label = window->findChild<QLabel*>("tlsConnectionStringLabel");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text().toStdString(), tls);
  EXPECT_NE(window->findChild<QPushButton*>("tlsCopyButton"), nullptr);
  EXPECT_NE(err.find("no QR code"), std::string::npos) << err;
  EXPECT_EQ(err.find("tooLongKey"), std::string::npos) << "the key reached the log";
}

TEST_F(ShellTest, LogsShowsTheLogWindowWithTheStartUpText) {
  Item("Logs")->trigger();
  QWidget* window = shell_->LogWindow();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Logs");
  EXPECT_EQ(window->size(), QSize(600, 400));
  auto* view = window->findChild<LogTextGrid*>("logText");
  ASSERT_NE(view, nullptr);
  // Two lines, each ended by a newline. The height check below allows exactly two line spacings
  // more than an empty grid, so the final newline must not count as a third line.
  EXPECT_EQ(view->Text(), "2026-01-01 old line\nsecond old line\n");
  EXPECT_TRUE(QFontInfo(view->font()).fixedPitch());
  // As tall as its lines and as wide as the widest: the scroll area does the scrolling.
  EXPECT_EQ(view->sizeHint().height() - view->fontMetrics().lineSpacing() * 2,
            LogTextGrid().sizeHint().height());
  auto* scroll = window->findChild<QScrollArea*>("logScroll");
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->widget(), view);
  EXPECT_NE(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_NE(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  auto* reset = window->findChild<QPushButton*>("resetButton");
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->text(), "Reset Logs");
  EXPECT_LT(reset->geometry().bottom(), scroll->geometry().top()) << "button along the top";
}

TEST_F(ShellTest, ResetLogsEmptiesTheViewAndTheNextTextBringsItBack) {
  Item("Logs")->trigger();
  auto* view = shell_->LogWindow()->findChild<LogTextGrid*>("logText");
  QTest::mouseClick(shell_->LogWindow()->findChild<QPushButton*>("resetButton"), Qt::LeftButton);
  EXPECT_EQ(view->Text(), "");
  // The second CreateLogWindow call is made just to get the sink. The view pointer from before is
  // still used afterwards, so the call must keep the existing window and not build another.
  shell_->CreateLogWindow("").ShowText("[INFO] a\n[INFO] b\n");
  // ShowText only queues the update, so the event loop has to run before the view changes; the
  // reset above took effect within the click.
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->Text() == "[INFO] a\n[INFO] b\n"; }, 5000));
}

TEST_F(ShellTest, UserCloseHidesEitherWindowWhichKeepsItsContent) {
  Item("Connection String")->trigger();
  Item("Logs")->trigger();
  for (QWidget* window : {shell_->MainWindow(), shell_->LogWindow()}) {
    SCOPED_TRACE(window->objectName().toStdString());
    ASSERT_TRUE(window->isVisible());
    // QWindow::close goes through the platform like a window manager's close request.
    window->windowHandle()->close();
    EXPECT_FALSE(window->isVisible());
  }
  EXPECT_EQ(shell_->MainWindow()->findChild<QLabel*>("connectionStringLabel")->text(), kConnection);
  EXPECT_EQ(shell_->LogWindow()->findChild<LogTextGrid*>("logText")->Text(),
            "2026-01-01 old line\nsecond old line\n");
  // Both windows are hidden by now; with Qt's default of true, closing the last one could end the
  // application.
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
  // Shown again, the same window comes back as it was.
  Item("Logs")->trigger();
  EXPECT_TRUE(shell_->LogWindow()->isVisible());

  // The loop still runs after the close requests, and a quit with windows shown is not
  // vetoed by the close handling.
  Item("Connection String")->trigger();
  // The zero timer fires once exec() is running; quit() called before the loop starts would have
  // no effect.
  QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
  // Turns a hang into a failure: if the quit were vetoed, the loop would end after 5 seconds with
  // code 2 instead of 0.
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(2); });
  watchdog.start(5000);
  EXPECT_EQ(QCoreApplication::exec(), 0);
}

TEST_F(ShellTest, QuitRunsTheShutdownSequence) {
  Item("Quit")->trigger();
  // The callback just counts, so choosing Quit does not stop the QApplication that later tests
  // use.
  EXPECT_EQ(shutdowns_, 1);
}

TEST_F(ShellTest, OpenApiDocsOpensLocalhostWithThePort) {
  Item("Open API Docs")->trigger();
  // Comparing the whole vector also proves that the opener was called exactly once.
  EXPECT_EQ(openedUrls_, std::vector<std::string>{"http://localhost:8123"});

  browserFailure_ = "no browser here";
  testing::internal::CaptureStderr();
  Item("Open API Docs")->trigger();
  const std::string err = testing::internal::GetCapturedStderr();
  // The leading space shows that other text comes before the message on its line; only the part
  // from there to the newline is fixed.
  EXPECT_NE(err.find(" Error opening browser: no browser here\n"), std::string::npos) << err;
  EXPECT_EQ(shutdowns_, 0);
}

TEST_F(ShellTest, ApplicationIconComesFromIcoBytes) {
  QFile file(KCD_ICON_FILE);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray ico = file.readAll();
  struct Case {
    const char* name;
    QByteArray bytes;
    bool ok;
  };
  // An ICO file has a 6-byte header and 16-byte directory entries, so 22 bytes keep the header and
  // one entry without image data. The valid icon comes last because the size check after the loop
  // uses the icon it leaves set.
  const std::vector<Case> cases = {
      {"empty", QByteArray(), false},
      {"not an icon", QByteArray("hello, not an icon"), false},
      {"directory only", ico.left(22), false},
      {"truncated image", ico.left(ico.size() / 2), false},
      {"the embedded icon", ico, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a rejected input must leave the icon null.
    qApp->setWindowIcon(QIcon());
    EXPECT_EQ(shell_->SetApplicationIcon(c.bytes), c.ok);
    EXPECT_EQ(!QApplication::windowIcon().isNull(), c.ok);
  }
  // QIcon may return a smaller pixmap than requested but does not enlarge one, so this shows that
  // a 256-pixel image was loaded.
  EXPECT_EQ(QApplication::windowIcon().pixmap(256, 256).size(), QSize(256, 256));
}

}  // namespace
}  // namespace kcd::cmd_main
