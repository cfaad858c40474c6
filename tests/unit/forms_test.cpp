#include <gtest/gtest.h>

#include "backup/updater.h"
#include "forms/forms.h"
#include "restore/updater.h"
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

// A form that notes what it sees from its creation handler.
class ProbeForm : public forms::TForm {
 public:
  ProbeForm() {
    ClientWidth = 100;
    ClientHeight = 20;
    OnCreate = [this](forms::TObject* sender) {
      createdWithWindow = HandleAllocated();
      sender_ = sender;
      forms::Application->Terminate();
    };
  }
  const wchar_t* ClassName() const override { return L"TProbeForm"; }
  bool createdWithWindow = true;
  forms::TObject* sender_ = nullptr;
};

TEST(Application, RunsTheCreationHandlerFirstThenShowsAndQuits) {
  forms::TApplication application;
  forms::Application = &application;
  application.MainFormOnTaskBar = true;
  ProbeForm* form = nullptr;
  application.CreateForm(form);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(application.MainForm(), form);
  EXPECT_FALSE(form->createdWithWindow);  // the handler ran before the window existed
  EXPECT_EQ(form->sender_, form);
  EXPECT_FALSE(form->HandleAllocated());

  application.Run();  // returns once it meets the quit request the handler posted

  EXPECT_TRUE(application.Terminated());
  ASSERT_TRUE(form->HandleAllocated());
  EXPECT_TRUE(::IsWindowVisible(form->Handle()));
  EXPECT_TRUE(::GetWindowLongW(form->Handle(), GWL_EXSTYLE) & WS_EX_APPWINDOW);
  forms::Application = nullptr;
}

}  // namespace
