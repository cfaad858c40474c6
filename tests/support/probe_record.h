// Reading what the probe program recorded about each of its starts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/support.h"

namespace kvxtest {

// One start of the probe: its fields by name (command, folder, flags, show, priority,
// variable).
using ProbeStart = std::map<std::string, std::string>;

// The starts recorded in `folder`\probe-record.txt, oldest first; none when there is no file.
// A probe may be writing its record as this reads: only records whose "end" line is complete
// count.
inline std::vector<ProbeStart> ProbeStarts(const std::wstring& folder) {
  std::vector<ProbeStart> starts;
  if (!FileExists(folder + L"\\probe-record.txt")) return starts;
  const std::string text = ReadFile(folder + L"\\probe-record.txt");
  ProbeStart current;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    if (end == std::string::npos) break;
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    if (line == "end") {
      starts.push_back(current);
      current.clear();
      continue;
    }
    const size_t equals = line.find('=');
    if (equals != std::string::npos) current[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return starts;
}

}  // namespace kvxtest
