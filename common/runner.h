// Starts a program hidden and waits for it to end.
#pragma once

#include <string>

namespace kvx {

// Starts `commandLine` as a hidden child at normal priority in a process group of its own,
// inheriting this process's environment and current folder but no handles, and waits for it
// to end. True when the child was started (its exit code is not read), false when it could
// not be.
bool ExecutarEAguardar(const std::wstring& commandLine);

}  // namespace kvx
