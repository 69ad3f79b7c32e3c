#pragma once
// Everything a child's pipe carries, up to its end.
#include <string>

#include "tarn/platform/process.h"

namespace tarn::testing {

inline std::string readAll(platform::PipeReader& reader) {
  std::string out;
  char buf[4096];
  while (std::size_t n = reader.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

}  // namespace tarn::testing
