/*
 * Checks how replies travel from the sink to a window and that their memory is released on each
 * route tried here. A reply is posted as a message whose lParam leads to a copy of the bytes, and
 * RepliesInFlight counts the copies not yet released. Receiver stands in for the dialog where
 * order and content matter; the later tests use the real dialog. Posted messages wait in the queue
 * until a test pumps it, which lets the tests look at the count before and after delivery.
 */
#include "win32/win32_loader_sink.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "link/commands.h"
#include "res/resource_ids.h"
#include "tests/win32/win32_test_support.h"
#include "win32/quorlin_dlg.h"

namespace velmar::win32 {
namespace {

using test::PumpUntil;

// A plain window that records the notifications as the dialog's handlers would take them.
class Receiver {
 public:
  // Equality covers all fields, so a whole sequence can be compared at once. The copy stays empty
  // for a no-reply note.
  struct Note {
    UINT message;
    uint8_t code;
    std::vector<uint8_t> copy;
    bool operator==(const Note&) const = default;
  };

  Receiver() {
    // Registered once for the process, since a second registration under the same name would fail.
    static const ATOM kClass = [] {
      WNDCLASSW windowClass{};
      windowClass.lpfnWndProc = &Receiver::Proc;
      windowClass.hInstance = GetModuleHandleW(nullptr);
      windowClass.lpszClassName = L"VelmarSinkReceiver";
      return RegisterClassW(&windowClass);
    }();
    // A message-only window: it is never shown but still receives posted messages.
    window_ = CreateWindowW(MAKEINTATOM(kClass), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    // Set only after creation, so messages sent during CreateWindowW find a null self and go to
    // the default handling.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~Receiver() {
    // A test may already have destroyed the window.
    if (IsWindow(window_)) DestroyWindow(window_);
  }
  HWND Window() const { return window_; }
  const std::vector<Note>& Notes() const { return notes_; }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<Receiver*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == WM_LOADER_REPLY) {
      // The handler must take the reply out of lParam exactly once, since the message carries the
      // block with it.
      const auto copy = CWin32LoaderSink::TakeReply(lParam);
      self->notes_.push_back({message, static_cast<uint8_t>(wParam), *copy});
      return 0;
    }
    if (self != nullptr && message == WM_LOADER_NOREPLY) {
      self->notes_.push_back({message, static_cast<uint8_t>(wParam), {}});
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  HWND window_ = nullptr;
  std::vector<Note> notes_;
};

TEST(Win32LoaderSink, PostsFromTheWorkerArriveInOrderWithTheirCopiesAndAreFreedByTheHandler) {
  Receiver receiver;
  CWin32LoaderSink sink;
  sink.Attach(receiver.Window());
  std::vector<Receiver::Note> sent;
  std::thread worker([&] {
    for (uint8_t i = 0; i < 50; ++i) {
      // Every fifth post is a no-reply: i = 4, 9, up to 49 give 10 of them among 40 replies, so
      // the order across both kinds is tested too. The largest i * 3 is 48 * 3 = 144, which fits a
      // byte.
      if (i % 5 == 4) {
        sink.PostNoReply(CMD_ERASE);
        sent.push_back({WM_LOADER_NOREPLY, CMD_ERASE, {}});
      } else {
        sink.PostReply(CMD_GET_VERSION, {i, static_cast<uint8_t>(i * 3), 0xAB, 0xCD});
        sent.push_back(
            {WM_LOADER_REPLY, CMD_GET_VERSION, {i, static_cast<uint8_t>(i * 3), 0xAB, 0xCD}});
      }
    }
  });
  // Joining before pumping means sent needs no lock. It also requires that posting does not wait
  // for the window: this thread handles no messages until the join returns.
  worker.join();
  ASSERT_TRUE(PumpUntil(nullptr, [&] { return receiver.Notes().size() == sent.size(); }));
  EXPECT_EQ(receiver.Notes(), sent);
  EXPECT_EQ(CWin32LoaderSink::RepliesInFlight(), 0);
}

TEST(Win32LoaderSink, DropsWhatItCannotDeliverAndFreesTheBlock) {
  struct Case {
    const char* name;
    bool attach;
    bool detach;
    bool destroyWindow;
  } const cases[] = {
      {"never attached", false, false, false},
      {"detached", true, true, false},
      {"window gone", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    CWin32LoaderSink sink;
    if (c.attach) sink.Attach(receiver.Window());
    if (c.detach) sink.Detach();
    // The sink is not told and keeps the handle of a window that no longer exists.
    if (c.destroyWindow) DestroyWindow(receiver.Window());
    sink.PostReply(CMD_READ_CRC, {0x34, 0x12, 0, 0});
    sink.PostNoReply(CMD_READ_CRC);
    // Checked before any pumping, so no handler can have done the freeing.
    EXPECT_EQ(CWin32LoaderSink::RepliesInFlight(), 0);
    // Gives a message posted by mistake time to arrive before the notes are checked.
    test::PumpFor(nullptr, 50);
    EXPECT_TRUE(receiver.Notes().empty());
  }
}

// Replies still queued when the window goes are freed with it, not leaked.
TEST(Win32LoaderSink, RepliesQueuedForTheDialogAreFreedWhenItIsDestroyed) {
  auto dlg = std::make_unique<CQuorlinDlg>(RecordTable{});
  ASSERT_TRUE(dlg->Create());
  CWin32LoaderSink sink;  // posts to the dialog as its own sink does
  sink.Attach(dlg->Window());
  for (int i = 0; i < 10; ++i) sink.PostReply(CMD_GET_VERSION, {1, 4, 0, 0});
  // Nothing has pumped the queue since the posts, so all ten are still waiting.
  EXPECT_EQ(CWin32LoaderSink::RepliesInFlight(), 10);
  DestroyWindow(dlg->Window());
  EXPECT_EQ(CWin32LoaderSink::RepliesInFlight(), 0);
  dlg.reset();
  sink.PostReply(CMD_GET_VERSION, {1, 4, 0, 0});  // to a window that is gone
  EXPECT_EQ(CWin32LoaderSink::RepliesInFlight(), 0);
}

// A late answer reaches the dialog as a message after Disconnect and changes nothing.
TEST(Win32LoaderSink, AReplyPostedAfterDisconnectChangesNothingInTheWindow) {
  CQuorlinDlg dlg{RecordTable{}};
  ASSERT_TRUE(dlg.Create());
  const HWND window = dlg.Window();
  SendMessageW(GetDlgItem(window, IDC_IPADDRESS), IPM_SETADDRESS, 0, 0x7F000001);
  // BM_CLICK is sent, not posted, so the click has been handled when the call returns.
  SendMessageW(GetDlgItem(window, IDC_CONNECT), BM_CLICK, 0, 0);
  ASSERT_EQ(dlg.AddressValue(), 0x7F000001u);
  CWin32LoaderSink sink;
  sink.Attach(window);
  // The test supplies the version reply itself; the dialog counts as connected once it has handled
  // it.
  sink.PostReply(CMD_GET_VERSION, {1, 4, 0, 0});
  ASSERT_TRUE(PumpUntil(window, [&] { return dlg.Workflow().Connected(); }));
  SendMessageW(GetDlgItem(window, IDC_CONNECT), BM_CLICK, 0, 0);  // Disconnect
  ASSERT_FALSE(dlg.Workflow().Connected());
  // Taken after Disconnect, so that whatever connecting and disconnecting wrote belongs to the
  // baseline.
  const std::string logAfterDisconnect = dlg.LogText();

  sink.PostReply(CMD_GET_VERSION, {1, 4, 0, 0});
  sink.PostReply(CMD_READ_CRC, {0, 0, 0, 0});
  // Waiting for the count to reach 0 proves that the late replies were consumed. Without it the
  // checks below could pass merely because the messages were still queued.
  ASSERT_TRUE(PumpUntil(window, [] { return CWin32LoaderSink::RepliesInFlight() == 0; }));
  EXPECT_EQ(dlg.LogText(), logAfterDisconnect);
  EXPECT_FALSE(dlg.Workflow().Connected());
  EXPECT_EQ(test::TextOf(window, IDC_CONNECT), L"Connect");
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(window, IDC_UPGRADE)));
}

}  // namespace
}  // namespace velmar::win32
