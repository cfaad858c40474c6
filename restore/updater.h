// Devolvex's window and the job it runs while it is being created.
#pragma once

#include <string>

#include "forms/forms.h"

namespace devolvex {

// The archiver's extraction command: the backup archive of the tool folder extracted with
// full paths over the plug-in folder, every question answered yes. The archiver and the
// archive are named by their full paths in the tool folder, so the current folder chooses
// neither.
std::wstring RestoreCommandLine(const std::wstring& toolFolder);

class TfrmUpdater : public forms::TForm {
 public:
  TfrmUpdater();
  const wchar_t* ClassName() const override { return L"TfrmUpdater"; }

  forms::TLabel* lbl1;

  void FormCreate(forms::TObject* Sender);
  void DescompactarBackup();
};

extern TfrmUpdater* frmUpdater;

}  // namespace devolvex
