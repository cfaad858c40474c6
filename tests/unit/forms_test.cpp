#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include "backup/window.h"
#include "forms/forms.h"
#include "restore/window.h"
#include "support/support.h"

namespace {

struct WindowCase {
  const char* tool;
  int clientWidth;
  std::wstring labelCaption;
};

LOGFONTW FontOf(HWND window) {
  const auto font = reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0));
  LOGFONTW description{};
  EXPECT_NE(font, nullptr);
  if (font != nullptr) ::GetObjectW(font, sizeof(description), &description);
  return description;
}

std::wstring TextOf(HWND window) {
  wchar_t text[256] = {};
  ::GetWindowTextW(window, text, 256);
  return text;
}

SIZE CaptionExtent(HWND label) {
  HDC screen = ::GetDC(nullptr);
  HGDIOBJ previous =
      ::SelectObject(screen, reinterpret_cast<HFONT>(::SendMessageW(label, WM_GETFONT, 0, 0)));
  const std::wstring caption = TextOf(label);
  RECT bounds{0, 0, 0, 0};
  ::DrawTextW(screen, caption.c_str(), -1, &bounds, DT_CALCRECT | DT_SINGLELINE);
  ::SelectObject(screen, previous);
  ::ReleaseDC(nullptr, screen);
  return SIZE{bounds.right, bounds.bottom};
}

void CheckWindow(forms::TForm& form, forms::TLabel& label, const WindowCase& c) {
  SCOPED_TRACE(c.tool);
  const HWND window = form.Handle();
  ASSERT_NE(window, nullptr) << "no window: is there a display?";

  wchar_t className[64] = {};
  ::GetClassNameW(window, className, 64);
  EXPECT_STREQ(className, L"TfrmUpdater");
  EXPECT_EQ(TextOf(window), L"Update de KVXs");
  RECT client{};
  ::GetClientRect(window, &client);
  EXPECT_EQ(client.right, c.clientWidth);
  EXPECT_EQ(client.bottom, 33);
  const LONG style = ::GetWindowLongW(window, GWL_STYLE);
  EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);  // sizeable, minimise, maximise
  EXPECT_EQ(::GetParent(window), nullptr);

  const LOGFONTW formFont = FontOf(window);
  EXPECT_STREQ(formFont.lfFaceName, L"Tahoma");
  EXPECT_EQ(formFont.lfHeight, -11);
  EXPECT_EQ(formFont.lfWeight, FW_NORMAL);
  EXPECT_EQ(formFont.lfCharSet, DEFAULT_CHARSET);

  const HWND lbl1 = label.Handle();
  ASSERT_NE(lbl1, nullptr);
  EXPECT_EQ(::GetParent(lbl1), window);
  EXPECT_EQ(TextOf(lbl1), c.labelCaption);
  RECT bounds{};
  ::GetWindowRect(lbl1, &bounds);
  ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&bounds), 2);
  EXPECT_EQ(bounds.left, 10);
  EXPECT_EQ(bounds.top, 5);
  const LOGFONTW labelFont = FontOf(lbl1);
  EXPECT_STREQ(labelFont.lfFaceName, L"Tahoma");
  EXPECT_EQ(labelFont.lfHeight, -16);
  EXPECT_EQ(labelFont.lfWeight, FW_BOLD);
  EXPECT_EQ(labelFont.lfCharSet, DEFAULT_CHARSET);
  // Auto-size: the label is exactly as large as its caption drawn in its font.
  const SIZE extent = CaptionExtent(lbl1);
  EXPECT_GT(extent.cx, 100);
  EXPECT_EQ(bounds.right - bounds.left, extent.cx);
  EXPECT_EQ(bounds.bottom - bounds.top, extent.cy);
}

TEST(Windows, SalvadexMainWindow) {
  salvadex::TfrmUpdater form;  // made directly, so its job does not run
  EXPECT_EQ(form.Name, L"frmUpdater");
  EXPECT_EQ(form.lbl1->Name, L"lbl1");
  CheckWindow(form, *form.lbl1, {"Salvadex", 255, L"Realizando Backup dos KVXs"});
}

TEST(Windows, DevolvexMainWindow) {
  devolvex::TfrmUpdater form;
  EXPECT_EQ(form.Name, L"frmUpdater");
  CheckWindow(form, *form.lbl1, {"Devolvex", 298, L"Realizando Restaura\u00E7\u00E3o dos KVXs"});
}

// A form that hands `work` to the application from its creation handler, noting what it sees
// there.
class ProbeForm : public forms::TForm {
 public:
  static std::function<void(ProbeForm&)> work;

  ProbeForm() {
    ClientWidth = 100;
    ClientHeight = 20;
    OnCreate = [this](forms::TObject* sender) {
      createdWithWindow = HandleAllocated();
      sender_ = sender;
      forms::Application->RunInBackgroundThenTerminate([this] { work(*this); });
    };
  }
  const wchar_t* ClassName() const override { return L"TProbeForm"; }
  bool createdWithWindow = true;
  forms::TObject* sender_ = nullptr;
};
std::function<void(ProbeForm&)> ProbeForm::work;

// The window handles a sent message within a few seconds: its thread is handling messages.
bool Answers(HWND window) {
  DWORD_PTR result = 0;
  return ::SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &result) != 0;
}

// Marks the whole window as needing paint, then waits until its thread has painted it.
bool Paints(HWND window) {
  ::InvalidateRect(window, nullptr, TRUE);
  return kvxtest::WaitUntil([window] { return !::GetUpdateRect(window, nullptr, FALSE); }, 5000);
}

// Moves the window by 20 pixels across; true when it went there.
bool Moves(HWND window) {
  RECT before{};
  ::GetWindowRect(window, &before);
  ::SetWindowPos(window, nullptr, before.left + 20, before.top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT after{};
  ::GetWindowRect(window, &after);
  return after.left == before.left + 20 && after.top == before.top;
}

// Runs an application whose main form, a ProbeForm, hands `work` over from its creation
// handler; returns once Run has returned.
class ApplicationTest : public ::testing::Test {
 protected:
  void RunWith(std::function<void(ProbeForm&)> work) {
    ProbeForm::work = std::move(work);
    forms::Application = &application;
    application.MainFormOnTaskBar = true;
    application.CreateForm(form);
    application.Run();
    forms::Application = nullptr;
  }

  // The thread's queue is as Run found it: no quit request is left for a later loop.
  static void ExpectNoQuitLeft() {
    MSG message;
    EXPECT_FALSE(::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  }

  forms::TApplication application;
  ProbeForm* form = nullptr;
};

TEST_F(ApplicationTest, ShowsTheMainFormThenRunsTheWorkOffItsThreadThenQuits) {
  DWORD workThread = 0;
  bool visible = false, answers = false, paints = false, moves = false;
  RunWith([&](ProbeForm& f) {
    workThread = ::GetCurrentThreadId();
    visible = ::IsWindowVisible(f.Handle()) != FALSE;
    answers = Answers(f.Handle());
    paints = Paints(f.Handle());
    moves = Moves(f.Handle());
  });

  ASSERT_NE(form, nullptr);
  EXPECT_EQ(application.MainForm(), form);
  EXPECT_FALSE(form->createdWithWindow);  // the handler ran before the window existed
  EXPECT_EQ(form->sender_, form);
  EXPECT_NE(workThread, 0u) << "the work did not run";
  EXPECT_NE(workThread, ::GetCurrentThreadId());
  EXPECT_TRUE(visible) << "the work began before the window was on screen";
  EXPECT_TRUE(answers);
  EXPECT_TRUE(paints);
  EXPECT_TRUE(moves);
  EXPECT_TRUE(application.Terminated());
  EXPECT_TRUE(::GetWindowLongW(form->Handle(), GWL_EXSTYLE) & WS_EX_APPWINDOW);
  ExpectNoQuitLeft();
}

TEST_F(ApplicationTest, RefusesToCloseWhileTheWorkRuns) {
  bool visibleAfterClose = false, answersAfterClose = false;
  RunWith([&](ProbeForm& f) {
    // Sent, so that each has been handled when the call returns: the close box and Alt+F4
    // arrive as the system command, a close request from elsewhere as WM_CLOSE.
    DWORD_PTR result = 0;
    ::SendMessageTimeoutW(f.Handle(), WM_SYSCOMMAND, SC_CLOSE, 0, SMTO_ABORTIFHUNG, 5000, &result);
    ::SendMessageTimeoutW(f.Handle(), WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &result);
    visibleAfterClose = ::IsWindowVisible(f.Handle()) != FALSE;
    answersAfterClose = Answers(f.Handle());
  });
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_TRUE(answersAfterClose);
  EXPECT_TRUE(application.Terminated());
  ExpectNoQuitLeft();
}

// Whatever the work throws stays on its thread, and Run ends as if it had returned.
TEST(Application, WorkThatThrowsStillEndsRun) {
  const std::vector<std::function<void()>> throwers = {
      [] { throw std::runtime_error("a failing job"); },
      [] { throw std::bad_alloc(); },
      [] { throw 42; },
  };
  for (size_t i = 0; i < throwers.size(); ++i) {
    SCOPED_TRACE(i);
    forms::TApplication application;
    forms::Application = &application;
    ProbeForm* form = nullptr;
    bool threw = false;
    ProbeForm::work = [&](ProbeForm&) {
      threw = true;
      throwers[i]();
    };
    application.CreateForm(form);
    application.Run();
    forms::Application = nullptr;
    EXPECT_TRUE(threw);
    EXPECT_TRUE(application.Terminated());
  }
}

// Without a window to post to, the end of the work reaches the loop as a thread message.
TEST(Application, WithoutAWindowTheWorkStillEndsRun) {
  forms::TApplication application;
  forms::Application = &application;
  DWORD workThread = 0;
  application.RunInBackgroundThenTerminate([&] { workThread = ::GetCurrentThreadId(); });
  application.Run();
  forms::Application = nullptr;
  EXPECT_NE(workThread, 0u);
  EXPECT_NE(workThread, ::GetCurrentThreadId());
  EXPECT_TRUE(application.Terminated());
}

DWORD lateWorkThread = 0;

void CALLBACK HandOverWork(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  forms::Application->RunInBackgroundThenTerminate([] { lateWorkThread = ::GetCurrentThreadId(); });
}

// Work handed over from a handler while Run is under way starts at once.
TEST(Application, WorkHandedOverDuringRunStartsAtOnce) {
  forms::TApplication application;
  forms::Application = &application;
  ASSERT_NE(::SetTimer(nullptr, 0, 10, &HandOverWork), 0u);
  application.Run();  // ends only when the work has ended
  forms::Application = nullptr;
  EXPECT_NE(lateWorkThread, 0u);
  EXPECT_NE(lateWorkThread, ::GetCurrentThreadId());
}

}  // namespace
