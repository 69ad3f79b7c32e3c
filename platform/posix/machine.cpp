/*
 * Reads the first line of /etc/machine-id and trims whitespace at both ends; a missing file, an
 * empty file or a blank line yields an empty string.
 */
#include "tarn/platform/machine.h"

#include <fstream>

namespace tarn::platform {

std::string machineGuid() {
  std::ifstream in("/etc/machine-id");
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  const char* blanks = " \t\r\n\f\v";
  auto first = line.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = line.find_last_not_of(blanks);
  return line.substr(first, last - first + 1);
}

}  // namespace tarn::platform
