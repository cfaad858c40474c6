// Salvadex's window and the job it runs while it is being created.
#pragma once

#include <string>

#include "forms/forms.h"

namespace salvadex {

// The archiver's update command: the archive in the tool folder, refreshed from everything
// inside the backup folder. Each path stands in double quotes.
std::wstring BackupCommandLine(const std::wstring& toolFolder);

class TfrmUpdater : public forms::TForm {
 public:
  TfrmUpdater();
  const wchar_t* ClassName() const override { return L"TfrmUpdater"; }

  forms::TLabel* lbl1;

  void FormCreate(forms::TObject* Sender);
  void CompactarBackup();
};

extern TfrmUpdater* frmUpdater;

}  // namespace salvadex
