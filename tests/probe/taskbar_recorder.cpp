// Stands in for the shell's taskbar list (CLSID_TaskbarList) in tests: registered as its
// in-process server in the test prefix, it records each call it gets, with the window it was
// given, as a line of UTF-8 appended to the file that KVX_TASKBAR_RECORD names (nothing without
// it), and answers S_OK. A line is the method, then "window=" (the handle), "owner=" (1 when the
// calling thread is the window's), "alive=" (1 when the window exists), "caption=" (its text),
// then the arguments: "state=" or "done=" and "total=". With KVX_TASKBAR_BUTTON_MADE set, it also
// does what the shell does once a window's button exists: after the first call that names a
// window, it posts that window the registered message "TaskbarButtonCreated", once.
#include <windows.h>

#include <shobjidl.h>

#include <atomic>
#include <string>

namespace {

std::atomic<long> objects{0};

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

void Append(const std::string& line) {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"KVX_TASKBAR_RECORD", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  const HANDLE file = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(file);
}

void Record(const char* method, HWND window, const std::string& arguments) {
  wchar_t caption[256] = L"";
  ::GetWindowTextW(window, caption, 256);
  const bool owner = ::GetWindowThreadProcessId(window, nullptr) == ::GetCurrentThreadId();
  std::string line = std::string(method) +
                     " window=" + std::to_string(reinterpret_cast<unsigned long long>(window)) +
                     " owner=" + (owner ? "1" : "0") +
                     " alive=" + (::IsWindow(window) ? "1" : "0") + " caption=" + Utf8(caption);
  if (!arguments.empty()) line += " " + arguments;
  Append(line + "\n");
  static std::atomic<bool> buttonMade{false};
  if (::GetEnvironmentVariableW(L"KVX_TASKBAR_BUTTON_MADE", nullptr, 0) > 0 &&
      !buttonMade.exchange(true)) {
    ::PostMessageW(window, ::RegisterWindowMessageW(L"TaskbarButtonCreated"), 0, 0);
  }
}

class TaskbarList : public ITaskbarList3 {
 public:
  TaskbarList() { ++objects; }
  virtual ~TaskbarList() { --objects; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_ITaskbarList || iid == IID_ITaskbarList2 ||
        iid == IID_ITaskbarList3) {
      *object = static_cast<ITaskbarList3*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE HrInit() override {
    Append("HrInit\n");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddTab(HWND window) override { return Plain("AddTab", window); }
  HRESULT STDMETHODCALLTYPE DeleteTab(HWND window) override { return Plain("DeleteTab", window); }
  HRESULT STDMETHODCALLTYPE ActivateTab(HWND window) override {
    return Plain("ActivateTab", window);
  }
  HRESULT STDMETHODCALLTYPE SetActiveAlt(HWND window) override {
    return Plain("SetActiveAlt", window);
  }
  HRESULT STDMETHODCALLTYPE MarkFullscreenWindow(HWND window, BOOL) override {
    return Plain("MarkFullscreenWindow", window);
  }
  HRESULT STDMETHODCALLTYPE SetProgressValue(HWND window, ULONGLONG done,
                                             ULONGLONG total) override {
    Record("SetProgressValue", window,
           "done=" + std::to_string(done) + " total=" + std::to_string(total));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetProgressState(HWND window, TBPFLAG state) override {
    Record("SetProgressState", window, "state=" + std::to_string(static_cast<int>(state)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterTab(HWND tab, HWND) override {
    return Plain("RegisterTab", tab);
  }
  HRESULT STDMETHODCALLTYPE UnregisterTab(HWND tab) override { return Plain("UnregisterTab", tab); }
  HRESULT STDMETHODCALLTYPE SetTabOrder(HWND tab, HWND) override {
    return Plain("SetTabOrder", tab);
  }
  HRESULT STDMETHODCALLTYPE SetTabActive(HWND tab, HWND, DWORD) override {
    return Plain("SetTabActive", tab);
  }
  HRESULT STDMETHODCALLTYPE ThumbBarAddButtons(HWND window, UINT, LPTHUMBBUTTON) override {
    return Plain("ThumbBarAddButtons", window);
  }
  HRESULT STDMETHODCALLTYPE ThumbBarUpdateButtons(HWND window, UINT, LPTHUMBBUTTON) override {
    return Plain("ThumbBarUpdateButtons", window);
  }
  HRESULT STDMETHODCALLTYPE ThumbBarSetImageList(HWND window, HIMAGELIST) override {
    return Plain("ThumbBarSetImageList", window);
  }
  HRESULT STDMETHODCALLTYPE SetOverlayIcon(HWND window, HICON, LPCWSTR) override {
    return Plain("SetOverlayIcon", window);
  }
  HRESULT STDMETHODCALLTYPE SetThumbnailTooltip(HWND window, LPCWSTR) override {
    return Plain("SetThumbnailTooltip", window);
  }
  HRESULT STDMETHODCALLTYPE SetThumbnailClip(HWND window, RECT*) override {
    return Plain("SetThumbnailClip", window);
  }

 private:
  static HRESULT Plain(const char* method, HWND window) {
    Record(method, window, "");
    return S_OK;
  }

  std::atomic<ULONG> references_{1};
};

class Factory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* list = new TaskbarList();
    const HRESULT result = list->QueryInterface(iid, object);
    list->Release();
    return result;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory factory;

}  // namespace

// Exported by name (taskbar_recorder.def), as COM looks them up.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (clsid != CLSID_TaskbarList) {
    *object = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return factory.QueryInterface(iid, object);
}

STDAPI DllCanUnloadNow() { return objects == 0 ? S_OK : S_FALSE; }
