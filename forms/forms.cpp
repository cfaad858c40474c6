#include "forms/forms.h"

#include <stdexcept>
#include <system_error>

#include "forms/taskbar_progress.h"

namespace forms {

TApplication* Application = nullptr;

namespace {

// Posted when the background work has ended: to the main form, whose window procedure sees it
// even inside the system's own loops (a window being moved), or to the window thread itself
// when there is no window to post to. At the top of the application's range, clear of any
// message a program built on this layer posts for itself.
constexpr UINT WM_WORK_ENDED = WM_APP + 0x3F00;

// The main form's timer that shows the work's progress, and how often it looks: a few times a
// second is as often as a person reads a bar.
constexpr UINT_PTR kProgressTimer = 1;
constexpr UINT kProgressEveryMs = 200;

// Runs the work; nothing it throws may leave its thread, where it would end the process.
void RunGuarded(const TProcedure& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

void NotifyWorkEnded(HWND window, DWORD windowThread) noexcept {
  if (window != nullptr && ::PostMessageW(window, WM_WORK_ENDED, 0, 0)) return;
  ::PostThreadMessageW(windowThread, WM_WORK_ENDED, 0, 0);
}

}  // namespace

COLORREF ColorToRGB(TColor color) {
  if ((color & 0xFF000000) == 0xFF000000) return ::GetSysColor(static_cast<int>(color & 0xFF));
  return color;
}

unique_hfont TFont::CreateHandle() const {
  LOGFONTW font{};
  font.lfHeight = Height;
  font.lfWeight = Bold ? FW_BOLD : FW_NORMAL;
  font.lfCharSet = Charset;
  font.lfOutPrecision = OUT_DEFAULT_PRECIS;
  font.lfClipPrecision = CLIP_DEFAULT_PRECIS;
  font.lfQuality = DEFAULT_QUALITY;
  font.lfPitchAndFamily = DEFAULT_PITCH;
  Name.copy(font.lfFaceName, LF_FACESIZE - 1);
  return unique_hfont(::CreateFontIndirectW(&font));
}

// ---- TLabel ----

TLabel::TLabel(TForm* owner) { owner->labels_.push_back(this); }

// The window goes before the font it draws with.
TLabel::~TLabel() {
  if (handle_ != nullptr) ::DestroyWindow(handle_);
}

// Fits the label to its caption as drawn in its font, single line, tabs expanded.
void TLabel::AdjustBounds() {
  if (!AutoSize) return;
  HDC screen = ::GetDC(nullptr);
  HGDIOBJ previous = ::SelectObject(screen, font_.get());
  RECT bounds{0, 0, 0, 0};
  ::DrawTextW(screen, Caption.c_str(), static_cast<int>(Caption.size()), &bounds,
              DT_CALCRECT | DT_EXPANDTABS | DT_SINGLELINE);
  ::SelectObject(screen, previous);
  ::ReleaseDC(nullptr, screen);
  Width = bounds.right - bounds.left;
  Height = bounds.bottom - bounds.top;
}

void TLabel::CreateHandle(HWND parent) {
  if (!font_) font_ = Font.CreateHandle();
  AdjustBounds();
  handle_ = ::CreateWindowExW(0, L"STATIC", Caption.c_str(),
                              WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP, Left, Top, Width, Height,
                              parent, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (handle_ != nullptr) {
    ::SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), 0);
  }
}

// ---- TForm ----

TForm::TForm() = default;

TForm::~TForm() {
  for (TLabel* label : labels_) delete label;
  if (handle_ != nullptr) {
    ::SetWindowLongPtrW(handle_, GWLP_USERDATA, 0);
    ::DestroyWindow(handle_);
  }
}

void TForm::DoCreate() {
  if (OnCreate) OnCreate(this);
}

HWND TForm::Handle() {
  if (handle_ == nullptr) CreateWindowHandle();
  return handle_;
}

void TForm::Show() {
  if (Handle() == nullptr) return;
  ::ShowWindow(handle_, SW_SHOWNORMAL);
  ::UpdateWindow(handle_);
}

void TForm::CreateWindowHandle() {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  if (!brush_) brush_.reset(::CreateSolidBrush(ColorToRGB(Color)));
  if (!font_) font_ = Font.CreateHandle();

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &TForm::WindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = ClassName();
  ::RegisterClassExW(&windowClass);  // fails harmlessly when already registered

  const DWORD style = WS_OVERLAPPEDWINDOW;
  const DWORD exStyle = onTaskBar_ ? WS_EX_APPWINDOW : 0;
  RECT frame{0, 0, ClientWidth, ClientHeight};
  ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  handle_ = ::CreateWindowExW(exStyle, ClassName(), Caption.c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                              nullptr, nullptr, instance, this);
  if (handle_ == nullptr) return;
  for (TLabel* label : labels_) label->CreateHandle(handle_);
}

LRESULT CALLBACK TForm::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    static_cast<TForm*>(create->lpCreateParams)->handle_ = window;
  }
  auto* form = reinterpret_cast<TForm*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (form == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  return form->HandleMessage(window, message, wParam, lParam);
}

LRESULT TForm::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const bool mainForm = Application != nullptr && Application->MainForm() == this;
  if (message == TaskbarButtonCreatedMessage() && message != 0) {
    if (mainForm) Application->ProgressButtonMade();
    return 0;
  }
  switch (message) {
    case WM_ERASEBKGND: {
      RECT client;
      ::GetClientRect(window, &client);
      ::FillRect(reinterpret_cast<HDC>(wParam), &client, brush_.get());
      return 1;
    }
    case WM_CTLCOLORSTATIC: {
      // Labels draw in their own text colour on the form's colour.
      const HDC dc = reinterpret_cast<HDC>(wParam);
      TColor text = Font.Color;
      for (const TLabel* label : labels_) {
        if (label->handle_ == reinterpret_cast<HWND>(lParam)) text = label->Font.Color;
      }
      ::SetTextColor(dc, ColorToRGB(text));
      ::SetBkColor(dc, ColorToRGB(Color));
      return reinterpret_cast<LRESULT>(brush_.get());
    }
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(font_.get());
    case WM_CLOSE:
      if (Application != nullptr && Application->MainForm() == this) {
        // Background work ends the application itself; closing now would cut it short.
        if (Application->Working()) return 0;
        Application->Terminate();
      }
      ::ShowWindow(window, SW_HIDE);
      return 0;
    case WM_QUERYENDSESSION:
      return AnswerQueryEndSession(lParam);
    case WM_ENDSESSION:
      EndSession(wParam);
      return 0;
    case WM_WORK_ENDED:
      if (Application != nullptr) Application->WorkEnded();
      return 0;
    case WM_TIMER:
      if (wParam != kProgressTimer) break;
      if (mainForm) Application->ShowProgress();
      return 0;
    case WM_NCDESTROY:
      handle_ = nullptr;
      break;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// A critical end (the battery running out, a forced shutdown) does not ask: the work then hears
// of it through WM_ENDSESSION alone ("WM_QUERYENDSESSION message").
LRESULT TForm::AnswerQueryEndSession(LPARAM lParam) const {
  const bool critical = (lParam & ENDSESSION_CRITICAL) != 0;
  if (Application != nullptr && Application->MainForm() == this && Application->HoldsSessionEnd() &&
      !critical) {
    return FALSE;
  }
  return TRUE;
}

void TForm::EndSession(WPARAM ending) {
  if (!ending || Application == nullptr || Application->MainForm() != this) return;
  if (Application->Working() && Application->OnSessionEnd) Application->OnSessionEnd();
}

// ---- TApplication ----

// Out of line, where the taskbar's progress is a complete type.
TApplication::TApplication() = default;

TApplication::~TApplication() {
  if (worker_.joinable()) worker_.join();
}

void TApplication::Run() {
  running_ = true;
  if (mainForm_ != nullptr) mainForm_->Show();
  StartWork();
  while (!terminated_ || Working()) HandleMessage();
  // A quit request posted by Terminate has ended the loop through the flag: take it off the
  // queue, so that it ends no later loop of this thread.
  MSG quit;
  ::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  if (worker_.joinable()) worker_.join();
  running_ = false;
}

void TApplication::HandleMessage() {
  MSG message;
  const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
  if (got == 0 || got == -1) {
    terminated_ = true;
    return;
  }
  if (message.hwnd == nullptr && message.message == WM_WORK_ENDED) {
    WorkEnded();
    return;
  }
  ::TranslateMessage(&message);
  ::DispatchMessageW(&message);
}

// Terminate sets the flag as well as posting the request: a modal loop of the system (a window
// being moved) may take the request off the queue before Run sees it.
void TApplication::Terminate() {
  terminated_ = true;
  ::PostQuitMessage(0);
}

void TApplication::RunInBackgroundThenTerminate(TProcedure work) {
  if (Working()) throw std::logic_error("background work is already under way");
  work_ = std::move(work);
  if (running_) StartWork();
}

void TApplication::StartWork() {
  if (!Working() || worker_.joinable()) return;
  const HWND window = mainForm_ != nullptr ? mainForm_->handle_ : nullptr;
  const DWORD windowThread = ::GetCurrentThreadId();
  if (window != nullptr && !BusyReason.empty()) {
    ::ShutdownBlockReasonCreate(window, BusyReason.c_str());
  }
  if (window != nullptr && ::SetTimer(window, kProgressTimer, kProgressEveryMs, nullptr) != 0) {
    taskbar_ = std::make_unique<TaskbarProgress>(window);
  }
  try {
    worker_ = std::thread([this, window, windowThread] {
      RunGuarded(work_);
      NotifyWorkEnded(window, windowThread);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the work still runs, here, with the window waiting.
    RunGuarded(work_);
    WorkEnded();
  }
}

void TApplication::WorkEnded() {
  if (!Working()) return;
  if (worker_.joinable()) worker_.join();
  work_ = nullptr;
  if (mainForm_ != nullptr && mainForm_->handle_ != nullptr) {
    ::KillTimer(mainForm_->handle_, kProgressTimer);
    ::ShutdownBlockReasonDestroy(mainForm_->handle_);
  }
  taskbar_.reset();  // cleared while the window is still there
  Terminate();
}

void TApplication::ShowProgress() {
  if (taskbar_) taskbar_->Show(kvx::CurrentProgress());
}

// A button made while the work runs (Explorer started again) shows nothing until told.
void TApplication::ProgressButtonMade() {
  if (!taskbar_) return;
  taskbar_->Forget();
  ShowProgress();
}

}  // namespace forms
