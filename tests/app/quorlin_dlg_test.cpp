#include "app/quorlin_dlg.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QWindow>
#include <chrono>
#include <functional>
#include <memory>

#include "app/about_dlg.h"
#include "app/ip_address_edit.h"
#include "app/quorlin_app.h"
#include "link/commands.h"
#include "link/frame_codec.h"
#include "res/resource_ids.h"
#include "tests/app/gui_test_support.h"
#include "workflow/log_texts.h"

namespace velmar {
namespace {

using test::ProcessUntil;
using test::WhenModalAppears;
using Control = IWorkflowView::Control;

constexpr uint32_t kDefaultAddressValue = CQuorlinDlg::kDefaultAddress;

// The log text keeps "\r\n" line ends, so a comparison with the text box, which gives "\n", has to
// convert them first.
constexpr char kGreeting[] =
    "Use this Bootloader Utility to upgrade the firmware of your Tarven Velmar to version: "
    "2.0.1\r\n"
    "Release Date: Apr 23, 2018\r\n"
    "\r\n"
    "Waiting for instructions...\r\n";

// Connect on loopback (answers are only heard on an open link), then a version answer.
void ConnectAndHearFromDevice(CQuorlinDlg& dlg) {
  dlg.findChild<CIpAddressEdit*>("IDC_IPADDRESS")->SetValue(0x7F000001);  // 127.0.0.1
  dlg.ReadControls();
  // A failed ASSERT returns from this helper only, not from the calling test. It still comes
  // before OnConnect, so nothing is sent to an address other than loopback.
  ASSERT_EQ(dlg.AddressValue(), 0x7F000001u);
  dlg.OnConnect();
  // The answer is handed over by a plain call on this thread, so nobody has to listen on the port
  // and the window is connected as soon as the helper returns.
  dlg.OnLoaderReply(CMD_GET_VERSION, {1, 4, 0, 0});
}

// A bootloader stand-in on a loopback socket: enough to answer the version request.
class LoopbackBootloader {
 public:
  // Binds with port 0, so the system picks a free port and getsockname reads it back. If the
  // socket or the bind fails the port stays 0, which is why the tests check Port() before they use
  // it.
  LoopbackBootloader() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000001);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~LoopbackBootloader() { close(fd_); }
  uint16_t Port() const { return port_; }

  // Waits for one request and answers it with the given payload; the request's command.
  int AnswerOne(std::initializer_list<uint8_t> payload, int timeoutMs) {
    // poll gives 1 for a waiting datagram, 0 on timeout and -1 on error; the last two both end as
    // -1 here, a value no command byte from 0 to 255 can equal.
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) != 1) return -1;
    uint8_t datagram[256];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const auto got =
        recvfrom(fd_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got <= 0) return -1;
    // A new decoder for each call starts without leftovers, so the request must arrive as one
    // whole frame in one datagram.
    CFrameDecoder decoder;
    decoder.DecodeBytes(datagram, static_cast<uint16_t>(got));
    if (decoder.frameComplete == 0) return -1;
    const uint8_t command = decoder.Body()[0];
    CFrameEncoder encoder;
    // The answer carries the request's command in byte 0 and the payload from byte 1 on, so count
    // ends as the payload size plus one: {1, 4} makes 3 bytes to encode.
    encoder.staging[0] = command;
    uint16_t count = 1;
    for (const uint8_t b : payload) encoder.staging[count++] = b;
    encoder.EncodeFrame(count);
    // The answer goes to the address the request came from, because the link sends from a port the
    // platform chose and listens only there.
    sendto(fd_, encoder.transmit.data(), encoder.transmitLength, 0,
           reinterpret_cast<sockaddr*>(&from), length);
    return command;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Each test gets its own window with an empty record table. That is enough for starting an
// upgrade, but leaves no records to program.
class QuorlinDlgTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
  // value. A missing widget is reported by name and the caller gets null.
  template <class T>
  T* Child(const char* name) {
    T* child = dlg_.findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  CIpAddressEdit* Address() { return Child<CIpAddressEdit>("IDC_IPADDRESS"); }
  // Compares the text as stored in the label, ampersands included, and returns the first match, or
  // null if no label has exactly this text.
  QLabel* LabelShowing(const QString& text) {
    for (QLabel* label : dlg_.findChildren<QLabel*>()) {
      if (label->text() == text) return label;
    }
    return nullptr;
  }
  // Needed before any check of QApplication::focusWidget(), which is null while no window of the
  // program is active.
  void ShowActive() {
    dlg_.show();
    dlg_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg_));
  }
  // The controller's own road to "connected", without a device.
  void HearFromDevice() { ConnectAndHearFromDevice(dlg_); }

  CQuorlinDlg dlg_{RecordTable{}};
};

TEST_F(QuorlinDlgTest, StartsWithDefaultsGreetingAndButtonStates) {
  EXPECT_EQ(dlg_.windowTitle(), "Tarven Velmar Bootloader Utility v2.0.1");
  auto* connect = Child<QPushButton>("IDC_CONNECT");
  auto* upgrade = Child<QPushButton>("IDC_UPGRADE");
  EXPECT_EQ(connect->text(), "Connect");
  EXPECT_TRUE(connect->isEnabled());
  EXPECT_TRUE(connect->isDefault());
  EXPECT_EQ(upgrade->text(), "Upgrade Velmar");
  EXPECT_FALSE(upgrade->isEnabled());
  EXPECT_TRUE(Address()->isEnabled());
  EXPECT_FALSE(dlg_.Workflow().Connected());
  EXPECT_FALSE(dlg_.Workflow().Upgrading());

  // The bound values read back from the controls.
  dlg_.ReadControls();
  EXPECT_EQ(dlg_.AddressValue(), 0xC0A80103u);
  EXPECT_EQ(dlg_.PortValue(), 6234u);
  EXPECT_EQ(dlg_.EnableValue(), 1);

  EXPECT_EQ(dlg_.LogText(), kGreeting);
  QString shown = kGreeting;
  // replace() changes the string in place and returns it, so the box is compared with the same
  // greeting in "\n" line ends.
  EXPECT_EQ(Child<QPlainTextEdit>("IDC_STATUS")->toPlainText(), shown.replace("\r\n", "\n"));
  auto* bar = Child<QProgressBar>("IDC_PROGRESS");
  EXPECT_EQ(bar->value(), bar->minimum());

  EXPECT_NE(LabelShowing("- Start Velmar while holding F1 & F2 buttons"), nullptr);
  EXPECT_NE(LabelShowing("- Start the Velmar while holding F1 & F3 buttons"), nullptr);
  EXPECT_EQ(dlg_.windowIcon().availableSizes(), (QList<QSize>{{16, 16}, {32, 32}}));
  EXPECT_FALSE(dlg_.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));

  // Visibility can be judged only from here on: before show() every child reports itself as not
  // visible. The check on Connect at the end shows that the hidden controls are hidden on their
  // own account and not because the window is.
  ShowActive();
  EXPECT_EQ(QApplication::focusWidget(), Address()->Field(0));
  // The port row and the Enable box exist, enabled, but nothing ever shows them.
  auto* port = Child<QLineEdit>("IDC_UDP_PORT");
  auto* enable = Child<QCheckBox>("IDC_ENABLE");
  EXPECT_FALSE(port->isVisible());
  EXPECT_TRUE(port->isEnabled());
  EXPECT_EQ(port->text(), "6234");
  EXPECT_FALSE(enable->isVisible());
  EXPECT_TRUE(enable->isChecked());
  ASSERT_NE(LabelShowing("UDP Port"), nullptr);
  EXPECT_FALSE(LabelShowing("UDP Port")->isVisible());
  EXPECT_TRUE(connect->isVisible());
}

TEST_F(QuorlinDlgTest, IsATopLevelWindowThatRunsModallyWithoutMinimiseOrMaximise) {
  // A top-level window gets a task bar entry; a dialog, which the About box is, does not.
  EXPECT_EQ(dlg_.windowType(), Qt::Window);
  const Qt::WindowFlags flags = dlg_.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::MSWindowsFixedSizeDialogHint);
  EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  Qt::WindowModality modality = Qt::NonModal;
  // Queued before exec(), the call runs inside the modal loop. The modality has to be read there
  // because exec() sets it only for its own run, and the Escape then ends the loop so that exec()
  // returns.
  QTimer::singleShot(0, &dlg_, [this, &modality] {
    modality = dlg_.windowModality();
    QTest::keyClick(&dlg_, Qt::Key_Escape);
  });
  dlg_.exec();
  EXPECT_EQ(modality, Qt::ApplicationModal);
  CAboutDlg about(&dlg_);
  EXPECT_EQ(about.windowType(), Qt::Dialog);
}

TEST(DesktopEntry, NamesTheWindowsWmClass) {
#ifndef VELMAR_WINDOW_EXECUTABLE
  // Reported as skipped rather than passed, so a build without the window's executable does not
  // look as if the entry had been checked.
  GTEST_SKIP() << "the window's executable is not built here";
#else
  // The platform names the window's WM class after the executable; the desktop matches the
  // window to its entry by that name, and by the entry's file name.
  QFile entry(QStringLiteral(VELMAR_RES_DIR "/") + CQuorlinApp::kDesktopFileName + ".desktop");
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly | QIODevice::Text)) << entry.fileName().toStdString();
  QMap<QString, QString> keys;
  for (const QByteArray& line : entry.readAll().split('\n')) {
    // Splits at the first '=' only, so a value may contain more of them. For "Exec=name" the index
    // is 4: the key is the first 4 characters and the value starts at 5. Group headers have no
    // '=', give -1 and are passed over.
    const qsizetype equals = line.indexOf('=');
    if (equals > 0)
      keys[QString::fromUtf8(line.left(equals))] = QString::fromUtf8(line.mid(equals + 1));
  }
  EXPECT_EQ(keys.value("StartupWMClass"), VELMAR_WINDOW_EXECUTABLE);
  EXPECT_EQ(keys.value("Exec"), VELMAR_WINDOW_EXECUTABLE);
#endif
}

TEST(QuorlinDlgExit, AsksOnlyWhileConnectedAndClosesOnYes) {
  struct Way {
    const char* name;
    std::function<void(CQuorlinDlg&)> request;
  } const ways[] = {
      {"Escape", [](CQuorlinDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
      {"close box", [](CQuorlinDlg& d) { d.close(); }},
      {"cancel command", [](CQuorlinDlg& d) { d.reject(); }},
  };
  // What the user answers and what must follow. Without a connection the answer is never asked
  // for, so that row expects 0 questions and a closed window.
  struct State {
    const char* name;
    bool connected;
    bool answer;
    int questions;
    bool closes;
  } const states[] = {
      {"not connected", false, false, 0, true},
      {"connected, No", true, false, 1, false},
      {"connected, Yes", true, true, 1, true},
  };
  for (const Way& way : ways) {
    for (const State& state : states) {
      SCOPED_TRACE(std::string(way.name) + ", " + state.name);
      // A fresh window for each of the nine combinations, because a closed or connected one would
      // carry its state into the next.
      CQuorlinDlg dlg{RecordTable{}};
      int questions = 0;
      // Replaces the message box by a counter and a fixed answer, so no modal box blocks the test
      // and a question asked twice would show as 2.
      dlg.SetExitPrompt([&] {
        ++questions;
        return state.answer;
      });
      if (state.connected) ConnectAndHearFromDevice(dlg);
      dlg.show();
      way.request(dlg);
      EXPECT_EQ(questions, state.questions);
      EXPECT_EQ(dlg.isVisible(), !state.closes);
      if (state.closes) {
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
      }
      EXPECT_EQ(dlg.Workflow().Connected(), state.connected) << "the workflow is left alone";
    }
  }
}

TEST_F(QuorlinDlgTest, ModalRunEndsOnEscapeWhenNotConnected) {
  QTimer::singleShot(0, &dlg_, [this] { QTest::keyClick(&dlg_, Qt::Key_Escape); });
  EXPECT_EQ(dlg_.exec(), QDialog::Rejected);
}

TEST_F(QuorlinDlgTest, ExitQuestionIsAnOwnedYesNoBoxAndNoKeepsTheWindow) {
  HearFromDevice();
  ShowActive();
  // No comes first because the window must still be open for the second round; Yes closes it.
  for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
    QString text, caption;
    QWidget* owner = nullptr;
    QMessageBox::Icon icon{};
    QMessageBox::StandardButtons buttons{};
    // Armed before the Escape below, because that key press returns only after the box has closed.
    // The handler copies the box's properties into locals, so the checks do not touch a box that
    // may already be gone.
    WhenModalAppears(&dlg_, [&](QWidget* shown) {
      auto* box = qobject_cast<QMessageBox*>(shown);
      ASSERT_NE(box, nullptr);
      text = box->text();
      caption = box->windowTitle();
      owner = box->parentWidget();
      icon = box->icon();
      buttons = box->standardButtons();
      box->button(answer)->click();
    });
    QTest::keyClick(&dlg_, Qt::Key_Escape);
    EXPECT_EQ(text, "Confirm Exit?");
    EXPECT_EQ(caption, "Exit");
    EXPECT_EQ(owner, &dlg_);
    EXPECT_EQ(icon, QMessageBox::Question);
    EXPECT_EQ(buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(dlg_.isVisible(), answer == QMessageBox::No);
  }
}

// Opens the About box from a menu shown for the target and closes the box with Escape.
// Returns the About box's caption, or an empty string if no About item or box came up.
QString AboutCaptionFromMenuOf(QWidget& target, const QWidget& dialog) {
  // Two waits, one inside the other: the outer one gets the popup menu, the inner one the box that
  // its last item opens. The caption is filled in by the inner one and stays empty if either step
  // fails.
  QString caption;
  WhenModalAppears(
      &dialog,
      [&](QWidget* shown) {
        auto* menu = qobject_cast<QMenu*>(shown);
        ASSERT_NE(menu, nullptr);
        QAction* about = menu->actions().isEmpty() ? nullptr : menu->actions().last();
        // Closing the menu ends its loop, so sendEvent below can return and the caller sees an
        // empty caption instead of a hanging test.
        if (about == nullptr || about->text() != "&About...") {
          menu->close();
          return;
        }
        // Must be armed before the Return below, since the box may block that key press until it
        // is closed.
        WhenModalAppears(&dialog, [&](QWidget* box) {
          auto* aboutBox = qobject_cast<CAboutDlg*>(box);
          ASSERT_NE(aboutBox, nullptr);
          caption = aboutBox->windowTitle();
          EXPECT_EQ(aboutBox->parentWidget(), &dialog);
          QTest::keyClick(aboutBox, Qt::Key_Escape);
        });
        menu->setActiveAction(about);
        QTest::keyClick(menu, Qt::Key_Return);
      },
      true);
  const QPoint at(target.width() / 2, target.height() / 2);
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, target.mapToGlobal(at));
  QApplication::sendEvent(&target, &event);
  return caption;
}

TEST_F(QuorlinDlgTest, EveryContextMenuOffersAboutWhichOpensTheAboutBox) {
  ShowActive();
  // For the log box the target is the viewport, the child widget of a scroll area that gets the
  // mouse events.
  QWidget* targets[] = {
      &dlg_,
      LabelShowing("Status:"),
      Address()->Field(1),
      Child<QPlainTextEdit>("IDC_STATUS")->viewport(),
  };
  for (QWidget* target : targets) {
    ASSERT_NE(target, nullptr);
    SCOPED_TRACE(target->metaObject()->className());
    EXPECT_EQ(AboutCaptionFromMenuOf(*target, dlg_), "About Tarven Velmar Bootloader Utility");
    EXPECT_TRUE(dlg_.findChildren<CAboutDlg*>().isEmpty()) << "destroyed when it returns";
    EXPECT_TRUE(dlg_.isVisible());
  }
}

// The Menu key's menu comes up with About chosen wherever the focus is, so one Enter opens
// About (in the address field Enter would otherwise cut or undo); a menu opened by the mouse
// chooses nothing.
TEST_F(QuorlinDlgTest, MenuKeyThenOneEnterOpensAboutFromEveryControl) {
  ShowActive();
  QWidget* const byKeyboard[] = {
      Address()->Field(0),  // where the focus is at start-up
      Address()->Field(2), Child<QPlainTextEdit>("IDC_STATUS"),
      Child<QPushButton>("IDC_CONNECT"),  // a button has no menu: the window's comes up
  };
  for (QWidget* target : byKeyboard) {
    SCOPED_TRACE(target->objectName().toStdString() + " " + target->metaObject()->className());
    dlg_.activateWindow();  // again, after the last About box
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg_));
    // Focus by Tab selects the number in an address field, so a Return spent on Cut would be
    // noticed: without the 192 the address would read 0.168.1.3.
    target->setFocus(Qt::TabFocusReason);
    QString caption;
    bool done = false;
    WhenModalAppears(
        &dlg_,
        [&](QWidget* shown) {
          auto* menu = qobject_cast<QMenu*>(shown);
          // The flag is set when no menu came in time or when the inner wait has ended. It stays
          // false if sendEvent returns at once, since the waits run on a timer and need an event
          // loop.
          if (menu == nullptr) done = true;
          ASSERT_NE(menu, nullptr);
          WhenModalAppears(&dlg_, [&](QWidget* box) {
            done = true;
            if (box == nullptr) {  // the Enter was spent on another item or on choosing
              // Closes a menu that is still open after the wait for the box ran out; otherwise its
              // loop would keep the test blocked.
              if (QWidget* open = QApplication::activePopupWidget()) open->close();
              return;
            }
            caption = box->windowTitle();
            QTest::keyClick(box, Qt::Key_Escape);
          });
          // No item is made active first, unlike in the helper above: the Return must hit the item
          // that the menu chose by itself.
          QTest::keyClick(menu, Qt::Key_Return);
        },
        true);
    // What the window system makes of the Menu key (the X session presses the key itself).
    QWidget* focus = QApplication::focusWidget();
    ASSERT_EQ(focus, target);
    const QPoint at(focus->width() / 2, focus->height() / 2);
    QContextMenuEvent key(QContextMenuEvent::Keyboard, at, focus->mapToGlobal(at));
    QApplication::sendEvent(focus, &key);
    EXPECT_TRUE(done);
    EXPECT_EQ(caption, "About Tarven Velmar Bootloader Utility");
    EXPECT_EQ(Address()->Value(), kDefaultAddressValue) << "nothing cut from the address";
  }

  struct Case {
    QWidget* target;
    QContextMenuEvent::Reason reason;
    const char* chosen;  // the text of the item chosen as the menu comes up
  } const cases[] = {
      {&dlg_, QContextMenuEvent::Keyboard, "&About..."},
      {&dlg_, QContextMenuEvent::Mouse, ""},
      {Address()->Field(0), QContextMenuEvent::Keyboard, "&About..."},
      {Address()->Field(0), QContextMenuEvent::Mouse, ""},
      {Child<QPlainTextEdit>("IDC_STATUS"), QContextMenuEvent::Keyboard, "&About..."},
      {Child<QPlainTextEdit>("IDC_STATUS")->viewport(), QContextMenuEvent::Mouse, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target->metaObject()->className()) +
                 (c.reason == QContextMenuEvent::Keyboard ? " by the Menu key" : " by a click"));
    // A start value of its own keeps two outcomes apart: "(no menu)" means the handler never got a
    // menu, an empty string means a menu with nothing chosen.
    QString chosen = "(no menu)";
    WhenModalAppears(
        &dlg_,
        [&](QWidget* shown) {
          auto* menu = qobject_cast<QMenu*>(shown);
          ASSERT_NE(menu, nullptr);
          chosen = menu->activeAction() != nullptr ? menu->activeAction()->text() : "";
          menu->close();
        },
        true);
    const QPoint inside(c.target->width() / 2, c.target->height() / 2);
    QContextMenuEvent event(c.reason, inside, c.target->mapToGlobal(inside));
    QApplication::sendEvent(c.target, &event);
    EXPECT_EQ(chosen, QString(c.chosen));
  }
}

// Connect, Tab, Space starts an upgrade; the focus must not land on Disconnect, where a
// second Space would end the upgrade. A Disconnect pressed on purpose then says what the
// Velmar is left with.
TEST_F(QuorlinDlgTest, ASecondSpaceMidUpgradeDoesNotDisconnect) {
  ShowActive();
  HearFromDevice();
  auto* connect = Child<QPushButton>("IDC_CONNECT");
  auto* log = Child<QPlainTextEdit>("IDC_STATUS");
  // Connecting disabled the address field that had the focus, and the focus went to the button now
  // labelled Disconnect. One Tab from there reaches Upgrade.
  ASSERT_EQ(QApplication::focusWidget(), connect);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), Child<QPushButton>("IDC_UPGRADE"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  ASSERT_TRUE(dlg_.Workflow().Upgrading());
  // The read-only log takes the focus, so the two Spaces that follow press no button.
  EXPECT_EQ(QApplication::focusWidget(), log);
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Space}) {
    QTest::keyClick(QApplication::focusWidget(), key);
    QApplication::processEvents();
  }
  EXPECT_TRUE(dlg_.Workflow().Connected());
  EXPECT_TRUE(dlg_.Workflow().Upgrading());
  EXPECT_EQ(connect->text(), "Disconnect");
  EXPECT_EQ(dlg_.LogText().find("Device disconnected."), std::string::npos);

  QTest::mouseClick(connect, Qt::LeftButton);
  EXPECT_TRUE(dlg_.LogText().ends_with(std::string("Device disconnected.\r\n") +
                                       texts::kLeftUnfinished + "\r\n"))
      << dlg_.LogText();
}

// Yes mid-upgrade would leave the Velmar half-written: there Enter answers No. Otherwise Enter
// answers Yes, as before.
TEST(QuorlinDlgExit, EnterOnTheQuestionAnswersNoWhileAnUpgradeRuns) {
  for (const bool upgrading : {true, false}) {
    SCOPED_TRACE(upgrading ? "upgrading" : "connected, idle");
    CQuorlinDlg dlg{RecordTable{}};
    dlg.show();
    dlg.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    ConnectAndHearFromDevice(dlg);
    // No device answers here, so the upgrade stays in progress for as long as the question is
    // open.
    if (upgrading) dlg.OnUpgrade();
    ASSERT_EQ(dlg.Workflow().Upgrading(), upgrading);
    bool asked = false;
    bool defaultIsNo = false;
    WhenModalAppears(&dlg, [&](QWidget* shown) {
      auto* box = qobject_cast<QMessageBox*>(shown);
      ASSERT_NE(box, nullptr);
      asked = true;
      // The default button is compared with the box's own No button, and then Return is sent to
      // the box instead of clicking a button, so the test covers both the setting and its effect.
      defaultIsNo = box->defaultButton() == box->button(QMessageBox::No);
      QTest::keyClick(box, Qt::Key_Return);
    });
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_TRUE(asked);
    EXPECT_EQ(defaultIsNo, upgrading);
    EXPECT_EQ(dlg.isVisible(), upgrading) << "Enter answered " << (upgrading ? "No" : "Yes");
    EXPECT_EQ(dlg.Workflow().Upgrading(), upgrading);
  }
}

// Boxes owned by the window: dialogs, transient for it, so no window manager lists them as
// windows of their own (the X11 task bar hint is checked under a window manager).
TEST_F(QuorlinDlgTest, TheAboutBoxAndTheExitQuestionAreDialogsTransientForTheWindow) {
  HearFromDevice();
  ShowActive();
  QWidget* exitBox = nullptr;
  const QWindow* exitTransientFor = nullptr;
  Qt::WindowType exitType{};
  WhenModalAppears(&dlg_, [&](QWidget* shown) {
    ASSERT_NE(shown, nullptr);
    exitBox = shown;
    exitType = shown->windowType();
    // The window handle exists only once the box has been shown, so it is read while the box is
    // up. Afterwards the saved pointers are only compared, never followed.
    exitTransientFor = shown->windowHandle()->transientParent();
    qobject_cast<QMessageBox*>(shown)->button(QMessageBox::No)->click();
  });
  QTest::keyClick(&dlg_, Qt::Key_Escape);
  ASSERT_NE(exitBox, nullptr);
  EXPECT_EQ(exitType, Qt::Dialog);
  EXPECT_EQ(exitTransientFor, dlg_.windowHandle());

  const QWindow* aboutTransientFor = nullptr;
  Qt::WindowType aboutType{};
  WhenModalAppears(&dlg_, [&](QWidget* shown) {
    ASSERT_NE(shown, nullptr);
    aboutType = shown->windowType();
    aboutTransientFor = shown->windowHandle()->transientParent();
    QTest::keyClick(shown, Qt::Key_Escape);
  });
  ASSERT_TRUE(dlg_.OnSystemCommand(ID_SYS_ABOUT));
  EXPECT_EQ(aboutType, Qt::Dialog);
  EXPECT_EQ(aboutTransientFor, dlg_.windowHandle());
}

TEST_F(QuorlinDlgTest, SystemCommandsOpenAboutOnlyForTheAboutId) {
  struct Case {
    uint32_t command;
    // The low four bits are masked off before comparing: 0x13 becomes 0x10, the About id, and
    // opens the box, while 0x20 stays 0x20 and does not.
    bool about;
  } const cases[] = {{0x10, true}, {0x13, true}, {0xF060, false}, {0x20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    bool opened = false;
    // The wait is armed only where a box is due. Otherwise its timer would live on and fire during
    // a later case.
    if (c.about) {
      WhenModalAppears(&dlg_, [&](QWidget* shown) {
        auto* box = qobject_cast<CAboutDlg*>(shown);
        ASSERT_NE(box, nullptr);
        opened = true;
        box->findChild<QPushButton*>("IDOK")->click();
      });
    }
    EXPECT_EQ(dlg_.OnSystemCommand(c.command), c.about);
    EXPECT_EQ(opened, c.about);
  }
}

TEST_F(QuorlinDlgTest, ClickingEnableLeavesItCheckedAndTheFieldsEnabled) {
  HearFromDevice();  // disables the address field
  ASSERT_FALSE(Address()->isEnabled());
  auto* enable = Child<QCheckBox>("IDC_ENABLE");
  // click() toggles the checked box off, so for the checks below the window must set it back
  // itself and enable the address field that connecting had disabled.
  enable->click();
  EXPECT_TRUE(enable->isChecked());
  EXPECT_EQ(dlg_.EnableValue(), 1);
  EXPECT_TRUE(Address()->isEnabled());
  EXPECT_TRUE(Child<QLineEdit>("IDC_UDP_PORT")->isEnabled());
}

TEST_F(QuorlinDlgTest, LogOperationsLeaveAnAddressBeingTypedAlone) {
  ShowActive();
  Address()->Field(0)->setFocus();
  Address()->Field(0)->selectAll();
  // The focus widget is looked up again for each key because a dot moves the focus to the next
  // field. The last field is never reached and keeps its 3 from the default address.
  for (const char key : std::string("10.1.2")) QTest::keyClick(QApplication::focusWidget(), key);
  dlg_.AppendLog("A line");
  dlg_.ClearLog();
  dlg_.AppendLog("Another line");
  const char* typed[] = {"10", "1", "2", "3"};
  for (int i = 0; i < CIpAddressEdit::kFieldCount; ++i) {
    EXPECT_EQ(Address()->Field(i)->text(), typed[i]) << "field " << i;
  }
  EXPECT_EQ(QApplication::focusWidget(), Address()->Field(2));
  EXPECT_EQ(dlg_.LogText(), "Another line\r\n");
}

TEST_F(QuorlinDlgTest, AnAddressTypedAtStartUpIsTheAddressConnectReads) {
  ShowActive();
  ASSERT_EQ(QApplication::focusWidget(), Address()->Field(0));
  // The very first keys after start-up, nothing before them.
  for (const char key : std::string("127.0.0.1")) {
    QTest::keyClick(QApplication::focusWidget(), key);
  }
  EXPECT_EQ(CIpAddressEdit::FormatAddress(Address()->Value()), "127.0.0.1");
  dlg_.ReadControls();
  EXPECT_EQ(dlg_.AddressValue(), 0x7F000001u);
}

TEST_F(QuorlinDlgTest, EnterRightAfterTheAddressTypedAtStartUpConnectsThere) {
  LoopbackBootloader device;
  ASSERT_NE(device.Port(), 0);
  // The port is not typed: its row is never shown.
  Child<QLineEdit>("IDC_UDP_PORT")->setText(QString::number(device.Port()));
  ShowActive();
  for (const char key : std::string("127.0.0.1")) {
    QTest::keyClick(QApplication::focusWidget(), key);
  }
  // Enter only towards loopback, where the stand-in listens.
  ASSERT_EQ(Address()->Value(), 0x7F000001u)
      << CIpAddressEdit::FormatAddress(Address()->Value()).toStdString();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(dlg_.AddressValue(), 0x7F000001u);
  // This blocks the thread without running the event loop, so the request has to leave without the
  // loop's help. The loop runs in the next line, until the window has taken in the answer.
  EXPECT_EQ(device.AnswerOne({1, 4}, 5000), CMD_GET_VERSION);
  EXPECT_TRUE(ProcessUntil([this] { return dlg_.Workflow().Connected(); }));
}

// Once connected the address field is disabled; the keyboard goes on from the Connect button,
// so Tab and Space start the upgrade.
TEST_F(QuorlinDlgTest, ConnectedTheKeyboardGoesOnFromConnectToUpgrade) {
  ShowActive();
  ASSERT_EQ(QApplication::focusWidget(), Address()->Field(0));
  ConnectAndHearFromDevice(dlg_);
  auto* connect = Child<QPushButton>("IDC_CONNECT");
  EXPECT_EQ(QApplication::focusWidget(), connect);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), Child<QPushButton>("IDC_UPGRADE"));
}

TEST_F(QuorlinDlgTest, TheAddressFieldsMenuPastesOnlyAWholeAddress) {
  ShowActive();
  QLineEdit* field = Address()->Field(2);
  field->setFocus();
  field->selectAll();
  struct Case {
    const char* clipboard;
    uint32_t address;
  } const cases[] = {{"77", 0xC0A80103}, {"127.0.0.7", 0x7F000007}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clipboard);
    QApplication::clipboard()->setText(c.clipboard);
    WhenModalAppears(
        &dlg_,
        [](QWidget* shown) {
          auto* menu = qobject_cast<QMenu*>(shown);
          ASSERT_NE(menu, nullptr);
          for (QAction* action : menu->actions()) {
            if (action->text().startsWith("&Paste")) {
              menu->setActiveAction(action);
              QTest::keyClick(menu, Qt::Key_Return);
              return;
            }
          }
          menu->close();
          ADD_FAILURE() << "no Paste";
        },
        true);
    const QPoint at = field->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, field->mapToGlobal(at));
    QApplication::sendEvent(field, &event);
    dlg_.ReadControls();
    EXPECT_EQ(dlg_.AddressValue(), c.address);
  }
}

// A stopping worker holds this thread for a second right after a line is written: the window
// system must already have the box as it now reads, with no event loop turn in between.
TEST_F(QuorlinDlgTest, TheLogBoxIsOnScreenAsItReadsRightAfterEachWrite) {
  ShowActive();
  QApplication::processEvents();
  QWidget* view = Child<QPlainTextEdit>("IDC_STATUS")->viewport();
  const QPoint at = view->mapTo(&dlg_, QPoint(0, 0));
  // Takes the pixels the window system has, while asItReads below has the widget draw itself anew.
  // A difference means that a change has not been painted yet. Both are converted to one format so
  // that only the picture counts.
  const auto onScreen = [&] {
    return dlg_.screen()
        ->grabWindow(dlg_.winId(), at.x(), at.y(), view->width(), view->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
  };
  const auto asItReads = [&] {
    return view->grab().toImage().convertToFormat(QImage::Format_RGB32);
  };
  ASSERT_TRUE(onScreen() == asItReads()) << "the same picture once the loop has run";

  const QImage greeting = onScreen();
  for (const char* line :
       {"  Programming completed", "  Verification successfull", "  Unit Rebooting..."}) {
    // No processEvents() between the write and the comparison: a repaint that is only queued would
    // fail here.
    dlg_.AppendLog(line);
    EXPECT_TRUE(onScreen() == asItReads()) << line;
  }
  // Guards the comparisons above: if the screen picture never changed, equal images would prove
  // nothing.
  EXPECT_TRUE(onScreen() != greeting);
  dlg_.ClearLog();
  EXPECT_TRUE(onScreen() == asItReads()) << "cleared";
}

TEST_F(QuorlinDlgTest, LogScrollsToItsNewestLinePastCharacter32767) {
  ShowActive();
  auto* log = Child<QPlainTextEdit>("IDC_STATUS");
  // The lines alone pass the limit: 20 characters each with the line end, plus the digits of the
  // number, make 30000 + 4890 = 34890.
  for (int i = 0; i < 1500; ++i) dlg_.AppendLog("  Line " + std::to_string(i) + " of the log");
  ASSERT_GT(dlg_.LogText().size(), 32767u);
  QApplication::processEvents();
  EXPECT_GT(log->verticalScrollBar()->value(), 0);
  // characterCount() includes the separator that ends the last paragraph, so the last cursor
  // position is one less.
  EXPECT_EQ(log->textCursor().position(), log->document()->characterCount() - 1);
  EXPECT_TRUE(log->viewport()->rect().contains(log->cursorRect()));
  // The line at the bottom of the box is the newest one (or the empty line behind it).
  const QPoint bottom(2, log->viewport()->height() - 2);
  // Blocks count from 0 and the log ends with a line end, so the last block, blockCount() - 1, is
  // empty and the newest line is blockCount() - 2.
  EXPECT_GE(log->cursorForPosition(bottom).blockNumber(), log->document()->blockCount() - 2);
}

TEST_F(QuorlinDlgTest, ProgressBarKeepsItsPositionInsideA16BitRange) {
  auto* bar = Child<QProgressBar>("IDC_PROGRESS");
  struct Case {
    uint32_t position;
    uint16_t maximum;
    int value, shownMaximum;
  } const cases[] = {
      {3, 30, 3, 30},
      {40, 30, 30, 30},  // clamped to the range
      {1200, 65535, 1200, 65535},
      {0, 0, 0, 1},  // an empty range shows an empty bar, not a busy one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    dlg_.SetProgress(c.position, c.maximum);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), c.shownMaximum);
    EXPECT_EQ(bar->value(), c.value);
  }
}

TEST_F(QuorlinDlgTest, EnterConnectsToALoopbackBootloaderAndDisconnectHoldsForTheWorker) {
  LoopbackBootloader device;
  ASSERT_NE(device.Port(), 0);
  ShowActive();
  // Never Connect towards the default address: the device stand-in is on 127.0.0.1.
  Address()->SetValue(0x7F000001);
  Child<QLineEdit>("IDC_UDP_PORT")->setText(QString::number(device.Port()));
  dlg_.ReadControls();
  ASSERT_EQ(dlg_.AddressValue(), 0x7F000001u);

  // Enter in the address field presses the default button, Connect.
  auto* connect = Child<QPushButton>("IDC_CONNECT");
  QTest::keyClick(Address()->Field(3), Qt::Key_Return);
  EXPECT_EQ(dlg_.LogText(), "Waiting for Velmar to run in bootloader mode\r\n");
  EXPECT_FALSE(dlg_.IsControlEnabled(Control::Upgrade));

  EXPECT_EQ(device.AnswerOne({2, 7}, 5000), CMD_GET_VERSION);
  ASSERT_TRUE(ProcessUntil([this] { return dlg_.Workflow().Connected(); }));
  EXPECT_EQ(dlg_.LogText(), "Connected to Velmar\r\n" + texts::VersionLine(2, 7) + "\r\n");
  EXPECT_EQ(connect->text(), "Disconnect");
  EXPECT_TRUE(dlg_.IsControlEnabled(Control::Upgrade));
  EXPECT_FALSE(dlg_.IsControlEnabled(Control::Address));

  // The progress timer (every 300 ms) shows the version request's tries out of 30.
  auto* bar = Child<QProgressBar>("IDC_PROGRESS");
  EXPECT_TRUE(ProcessUntil([bar] { return bar->maximum() == 30; }));
  EXPECT_GE(bar->value(), 1);

  // Disconnect stops the worker, which holds the window for its fixed second.
  const auto start = std::chrono::steady_clock::now();
  QTest::mouseClick(connect, Qt::LeftButton);
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_GE(held, std::chrono::milliseconds(1000));
  EXPECT_LT(held, std::chrono::seconds(10));
  EXPECT_TRUE(dlg_.LogText().ends_with("Device disconnected.\r\n"));
  EXPECT_EQ(connect->text(), "Connect");
  EXPECT_TRUE(dlg_.IsControlEnabled(Control::Address));
}

}  // namespace
}  // namespace velmar
