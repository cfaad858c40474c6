#include "forms/taskbar_progress.h"

namespace forms {

namespace {

// A run whose total is unknown, paused, shows a full bar: an empty yellow one shows nothing.
constexpr ULONGLONG kPausedWithoutValue = 1;

// The shell's taskbar list and its interface, as shobjidl.h names them. Spelled out here: the
// system's GUID library would bring thousands of others into the program with them.
constexpr CLSID kTaskbarListClass = {
    0x56fdf344, 0xfd6d, 0x11d0, {0x95, 0x8a, 0x00, 0x60, 0x97, 0xc9, 0xa0, 0x90}};
constexpr IID kTaskbarList3Interface = {
    0xea1afb91, 0x9e28, 0x4b86, {0x90, 0xe9, 0x9e, 0x9f, 0x8a, 0x5e, 0xef, 0xaf}};

}  // namespace

UINT TaskbarButtonCreatedMessage() {
  static const UINT message = ::RegisterWindowMessageW(L"TaskbarButtonCreated");
  return message;
}

TaskbarProgress::TaskbarProgress(HWND window) : window_(window) {
  // RPC_E_CHANGED_MODE: the thread already has COM, in another mode, and keeps it.
  const HRESULT started = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  comStarted_ = SUCCEEDED(started);
  void* list = nullptr;
  if (FAILED(::CoCreateInstance(kTaskbarListClass, nullptr, CLSCTX_INPROC_SERVER,
                                kTaskbarList3Interface, &list))) {
    return;
  }
  list_ = static_cast<ITaskbarList3*>(list);
  if (FAILED(list_->HrInit())) {
    list_->Release();
    list_ = nullptr;
  }
  // A process running as administrator hears the shell's message only when it lets it in
  // ("ITaskbarList3 interface", remarks).
  const UINT created = TaskbarButtonCreatedMessage();
  if (list_ != nullptr && created != 0) {
    ::ChangeWindowMessageFilterEx(window_, created, MSGFLT_ALLOW, nullptr);
  }
}

TaskbarProgress::~TaskbarProgress() {
  if (list_ != nullptr) {
    if (!shownKnown_ || shown_ != kvx::Progress{}) {
      list_->SetProgressState(window_, TBPF_NOPROGRESS);
    }
    list_->Release();
  }
  if (comStarted_) ::CoUninitialize();
}

void TaskbarProgress::Show(const kvx::Progress& progress) {
  if (list_ == nullptr || (shownKnown_ && progress == shown_)) return;
  const bool valueShown = shownKnown_ && shown_.kind == kvx::ProgressKind::kValue && !shown_.paused;
  shownKnown_ = Send(progress, valueShown);
  if (shownKnown_) shown_ = progress;
}

bool TaskbarProgress::Send(const kvx::Progress& progress, bool valueShown) {
  const bool value = progress.kind == kvx::ProgressKind::kValue;
  if (progress.paused) {
    const ULONGLONG total = value ? progress.total : kPausedWithoutValue;
    const ULONGLONG done = value ? progress.done : kPausedWithoutValue;
    return SUCCEEDED(list_->SetProgressValue(window_, done, total)) &&
           SUCCEEDED(list_->SetProgressState(window_, TBPF_PAUSED));
  }
  switch (progress.kind) {
    case kvx::ProgressKind::kMarquee:
      return SUCCEEDED(list_->SetProgressState(window_, TBPF_INDETERMINATE));
    case kvx::ProgressKind::kValue:
      // After a pause, a value alone would leave the bar yellow.
      return (valueShown || SUCCEEDED(list_->SetProgressState(window_, TBPF_NORMAL))) &&
             SUCCEEDED(list_->SetProgressValue(window_, progress.done, progress.total));
    case kvx::ProgressKind::kNone:
    default:
      return SUCCEEDED(list_->SetProgressState(window_, TBPF_NOPROGRESS));
  }
}

}  // namespace forms
