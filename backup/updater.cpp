#include "backup/updater.h"

#include "backup/walk.h"
#include "common/paths.h"
#include "common/runner.h"

namespace salvadex {

TfrmUpdater* frmUpdater = nullptr;

std::wstring BackupCommandLine(const std::wstring& toolFolder) {
  return L"\"" + toolFolder + L"7za.exe\" u -tzip \"" + kvx::BackupArchive(toolFolder) + L"\" \"" +
         kvx::BackupFolder(toolFolder) + L"\\*\"";
}

TfrmUpdater::TfrmUpdater() : lbl1(new forms::TLabel(this)) {
  Name = L"frmUpdater";
  Caption = L"Update de KVXs";
  ClientWidth = 255;
  ClientHeight = 33;
  Color = forms::clBtnFace;
  Font = forms::TFont{L"Tahoma", -11, forms::clWindowText, DEFAULT_CHARSET, false};
  OnCreate = [this](forms::TObject* Sender) { FormCreate(Sender); };

  lbl1->Name = L"lbl1";
  lbl1->Left = 10;
  lbl1->Top = 5;
  lbl1->Width = 238;
  lbl1->Height = 19;
  lbl1->Caption = L"Realizando Backup dos KVXs";
  lbl1->Font = forms::TFont{L"Tahoma", -16, forms::clWindowText, DEFAULT_CHARSET, true};
}

// The whole job: mirror the plug-in tree's KVX files, then have the archiver update the
// backup archive from the mirror.
void TfrmUpdater::FormCreate(forms::TObject* /*Sender*/) {
  ListarArquivos(kvx::PluginFolder(kvx::ToolFolder()), true);
  if (kvx::FolderExists(kvx::BackupFolder(kvx::ToolFolder()))) CompactarBackup();
  forms::Application->Terminate();
}

void TfrmUpdater::CompactarBackup() { kvx::ExecutarEAguardar(BackupCommandLine(kvx::ToolFolder())); }

}  // namespace salvadex
