// Devolvex's window: it runs the restore while it is being created.
#pragma once

#include "forms/forms.h"

namespace devolvex {

class TfrmUpdater : public forms::TForm {
 public:
  TfrmUpdater();
  const wchar_t* ClassName() const override { return L"TfrmUpdater"; }

  forms::TLabel* lbl1;

  void FormCreate(forms::TObject* Sender);
};

extern TfrmUpdater* frmUpdater;

}  // namespace devolvex
