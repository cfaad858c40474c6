// The list files handed to the archiver with @list: one entry name a line, in double quotes,
// which the archiver's reading of a list takes off, so that a name's leading blanks are kept.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/handles.h"

namespace kvx {

// The character set of every list file, for the archiver's -scs switch. UTF-16LE carries every
// name the file system can hold: 7za 21.07 refuses a UTF-8 list holding a letter outside the BMP
// ("Incorrect item in listfile", exit 7), and with it every other name of that list.
inline constexpr wchar_t kListCharset[] = L"-scsUTF-16LE";

// Writes a list file a piece at a time, so that a list of a million names is never held whole.
class ListFileWriter {
 public:
  explicit ListFileWriter(const std::wstring& path);
  ListFileWriter(const ListFileWriter&) = delete;
  ListFileWriter& operator=(const ListFileWriter&) = delete;

  // Adds one name; false once a write has failed (error() says why).
  bool Add(std::wstring_view name);
  // Writes what is left; true when the whole list reached the file.
  bool Finish();
  DWORD error() const { return error_; }

 private:
  bool WritePiece();

  unique_hfile file_;
  std::wstring piece_;
  DWORD error_ = ERROR_SUCCESS;
};

}  // namespace kvx
