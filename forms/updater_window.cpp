#include "forms/updater_window.h"

namespace kvx {

void DesignUpdaterWindow(forms::TForm& form, forms::TLabel& label, int clientWidth, int labelWidth,
                         const std::wstring& labelCaption) {
  form.Name = L"frmUpdater";
  form.Caption = L"Update de KVXs";
  form.ClientWidth = clientWidth;
  form.ClientHeight = 33;
  form.Color = forms::clBtnFace;
  form.Font = forms::TFont{L"Tahoma", -11, forms::clWindowText, DEFAULT_CHARSET, false};

  label.Name = L"lbl1";
  label.Left = 10;
  label.Top = 5;
  label.Width = labelWidth;  // as laid out; auto-size fits it to the caption
  label.Height = 19;
  label.Caption = labelCaption;
  label.Font = forms::TFont{L"Tahoma", -16, forms::clWindowText, DEFAULT_CHARSET, true};
}

}  // namespace kvx
