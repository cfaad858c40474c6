// A small window layer on plain Win32 with the shape of the classic form library: an
// application object, forms built in code, and labels. It holds what the tools' windows need.
//
// As in that library, a form's OnCreate handler runs when the application creates the form,
// before the window exists; Terminate posts the quit request; Run makes the main form visible
// and handles messages until it meets that request.
//
// Long work does not belong on the window's thread: a handler hands it to
// Application->RunInBackgroundThenTerminate, and the window stays on screen and answers while
// it runs on a thread of its own; its end, however it ends, ends the application. Meanwhile the
// main form's taskbar button shows the work's progress (common/progress.h), read a few times a
// second on the window's thread, and cleared when the work ends, before the window goes.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/handles.h"

namespace forms {

class TaskbarProgress;

// A GDI object (a font, a brush), deleted with DeleteObject by its one owner.
template <typename Handle>
struct gdi_object_traits {
  using pointer = Handle;
  static pointer invalid() noexcept { return nullptr; }
  static bool is_valid(pointer h) noexcept { return h != nullptr; }
  static void close(pointer h) noexcept { ::DeleteObject(h); }
};

using unique_hfont = kvx::unique_any<gdi_object_traits<HFONT>>;
using unique_hbrush = kvx::unique_any<gdi_object_traits<HBRUSH>>;

// Colours: values with the top byte 0xFF name a system colour by its index.
using TColor = DWORD;
constexpr TColor clBtnFace = 0xFF000000 | COLOR_BTNFACE;
constexpr TColor clWindowText = 0xFF000000 | COLOR_WINDOWTEXT;
COLORREF ColorToRGB(TColor color);

class TObject {
 public:
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

struct TFont {
  std::wstring Name = L"Tahoma";
  int Height = -11;  // negative: the character height in pixels
  TColor Color = clWindowText;
  BYTE Charset = DEFAULT_CHARSET;
  bool Bold = false;

  // A GDI font for these properties.
  unique_hfont CreateHandle() const;
};

class TComponent : public TObject {
 public:
  std::wstring Name;
};

class TForm;

// A static caption. With AutoSize it fits itself to its caption in its own font.
class TLabel : public TComponent {
 public:
  explicit TLabel(TForm* owner);
  ~TLabel() override;

  int Left = 0;
  int Top = 0;
  int Width = 65;
  int Height = 13;
  bool AutoSize = true;
  TFont Font;
  std::wstring Caption;

  HWND Handle() const { return handle_; }

 private:
  friend class TForm;
  void AdjustBounds();
  void CreateHandle(HWND parent);

  HWND handle_ = nullptr;
  unique_hfont font_;
};

class TForm : public TComponent {
 public:
  TForm();
  ~TForm() override;
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  std::wstring Caption;
  int ClientWidth = 0;
  int ClientHeight = 0;
  TColor Color = clBtnFace;
  TFont Font;
  TNotifyEvent OnCreate;

  // The window, created on first use; null when the system cannot make one.
  HWND Handle();
  bool HandleAllocated() const { return handle_ != nullptr; }
  void Show();

  // The window class name under which the form registers, after its own class.
  virtual const wchar_t* ClassName() const = 0;

 protected:
  friend class TApplication;
  friend class TLabel;
  void DoCreate();

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void CreateWindowHandle();

  LRESULT AnswerQueryEndSession(LPARAM lParam) const;
  void EndSession(WPARAM ending);

  HWND handle_ = nullptr;
  unique_hfont font_;
  unique_hbrush brush_;
  bool onTaskBar_ = false;
  std::vector<TLabel*> labels_;
};

using TProcedure = std::function<void()>;

class TApplication : public TComponent {
 public:
  TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;
  // Waits for background work that is still running: it is never cut short.
  ~TApplication() override;

  bool MainFormOnTaskBar = false;

  // While the background work runs, the main form asks Windows to hold the end of the session,
  // with this as the reason the user is shown ("ShutdownBlockReasonCreate"), and answers the
  // question whether the session may end with no, unless the end is critical. Empty: the work
  // does not hold the session's end.
  std::wstring BusyReason;
  // Called on the window's thread when the session ends while the background work runs
  // (WM_ENDSESSION); Windows ends the process any time after it returns, the work unfinished.
  TProcedure OnSessionEnd;

  void Initialize() {}

  // Creates a form of class T, stores it in `reference`, and runs its OnCreate handler.
  // The first form created becomes the main form.
  template <typename T>
  void CreateForm(T*& reference) {
    auto form = std::make_unique<T>();
    reference = form.get();
    forms_.push_back(std::move(form));
    if (mainForm_ == nullptr) {
      mainForm_ = reference;
      mainForm_->onTaskBar_ = MainFormOnTaskBar;
    }
    reference->DoCreate();
  }

  TForm* MainForm() const { return mainForm_; }
  bool Terminated() const { return terminated_; }

  // Shows the main form, starts the background work if there is some, and handles messages
  // until the quit request has come and the background work has ended.
  void Run();
  // Asks the message loop to end.
  void Terminate();

  // Runs `work` on a thread of its own, from the moment Run has put the main form on screen
  // (at once when Run is already under way), and terminates the application when it ends,
  // whether it returns or throws; what it throws is dropped there. Until then the main form
  // refuses to close. One piece of work at a time.
  void RunInBackgroundThenTerminate(TProcedure work);

 private:
  friend class TForm;
  bool Working() const { return static_cast<bool>(work_); }
  bool HoldsSessionEnd() const { return Working() && !BusyReason.empty(); }
  void HandleMessage();
  void StartWork();
  void WorkEnded();
  void ShowProgress();
  void ProgressButtonMade();

  std::vector<std::unique_ptr<TForm>> forms_;
  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
  bool running_ = false;
  TProcedure work_;  // set until the work has ended; only the worker calls it meanwhile
  std::thread worker_;
  std::unique_ptr<TaskbarProgress> taskbar_;  // while the work runs, on a main form's window
};

// The one application object of the process.
extern TApplication* Application;

// The whole life of a program with one window: initialise the application, create the main
// form of class T (its OnCreate handler runs), run the message loop. Nothing escapes and the
// exit code is always 0: the tools report nothing.
template <typename T>
int RunApplication(T*& mainForm) noexcept {
  try {
    TApplication application;
    Application = &application;
    application.Initialize();
    application.MainFormOnTaskBar = true;
    application.CreateForm(mainForm);
    application.Run();
    mainForm = nullptr;
    Application = nullptr;
  } catch (...) {
  }
  return 0;
}

}  // namespace forms
