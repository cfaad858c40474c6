// Salvadex's window: on screen while the backup runs in the background; it goes when the backup
// ends.
#pragma once

#include "forms/forms.h"

namespace salvadex {

class TfrmUpdater : public forms::TForm {
 public:
  TfrmUpdater();
  const wchar_t* ClassName() const override { return L"TfrmUpdater"; }

  forms::TLabel* lbl1;

  // Hands the backup to the application, which starts it once the window is on screen.
  void FormCreate(forms::TObject* Sender);
};

extern TfrmUpdater* frmUpdater;

}  // namespace salvadex
