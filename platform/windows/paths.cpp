#include "tarn/platform/paths.h"

#include <shlobj.h>

#include <stdexcept>

#include "tarn/platform/env.h"
#include "utf.h"

namespace tarn::platform {

std::filesystem::path userDataDir() {
  PWSTR raw = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &raw)))
    throw std::runtime_error("no local application data folder");
  std::filesystem::path dir = std::filesystem::path(raw) / L"Tarn";
  CoTaskMemFree(raw);
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path serviceDataDir() {
  auto pd = getEnv("ProgramData");
  std::filesystem::path base = (pd && !pd->empty()) ? std::filesystem::path(win::widen(*pd))
                                                    : std::filesystem::path(L"C:\\ProgramData");
  return base / L"Tarn";
}

}  // namespace tarn::platform
