#include "restore/updater.h"

#include "common/paths.h"
#include "common/runner.h"

namespace devolvex {

TfrmUpdater* frmUpdater = nullptr;

std::wstring RestoreCommandLine(const std::wstring& toolFolder) {
  return L"\"" + toolFolder + L"7za.exe\" x -r -y \"" + kvx::BackupArchive(toolFolder) +
         L"\" -o\"" + kvx::PluginFolder(toolFolder) + L"\"";
}

TfrmUpdater::TfrmUpdater() : lbl1(new forms::TLabel(this)) {
  Name = L"frmUpdater";
  Caption = L"Update de KVXs";
  ClientWidth = 298;
  ClientHeight = 33;
  Color = forms::clBtnFace;
  Font = forms::TFont{L"Tahoma", -11, forms::clWindowText, DEFAULT_CHARSET, false};
  OnCreate = [this](forms::TObject* Sender) { FormCreate(Sender); };

  lbl1->Name = L"lbl1";
  lbl1->Left = 10;
  lbl1->Top = 5;
  lbl1->Width = 281;
  lbl1->Height = 19;
  lbl1->Caption = L"Realizando Restaura\u00E7\u00E3o dos KVXs";
  lbl1->Font = forms::TFont{L"Tahoma", -16, forms::clWindowText, DEFAULT_CHARSET, true};
}

// The whole job: when a backup folder exists, extract the backup archive over the plug-in
// folder. Only the folder is tested; a missing archive makes the archiver fail, silently.
void TfrmUpdater::FormCreate(forms::TObject* /*Sender*/) {
  if (kvx::FolderExists(kvx::BackupFolder(kvx::ToolFolder()))) DescompactarBackup();
  forms::Application->Terminate();
}

void TfrmUpdater::DescompactarBackup() {
  kvx::ExecutarEAguardar(RestoreCommandLine(kvx::ToolFolder()));
}

}  // namespace devolvex
