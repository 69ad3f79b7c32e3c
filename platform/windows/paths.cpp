#include "tarn/platform/paths.h"

#include <shlobj.h>

#include <stdexcept>

#include "tarn/platform/env.h"
#include "utf.h"

namespace tarn::platform {

// %LOCALAPPDATA%\Tarn, the folder the link hand-over file also uses; the known folder stands in
// when the variable is missing (they are the same folder in a normal user session).
std::filesystem::path userDataDir() {
  std::filesystem::path base;
  if (auto local = getEnv("LOCALAPPDATA"); local && !local->empty()) {
    base = win::widen(*local);
  } else {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &raw);
    if (SUCCEEDED(hr)) base = raw;
    CoTaskMemFree(raw);
    if (FAILED(hr)) throw std::runtime_error("no local application data folder");
  }
  std::filesystem::path dir = base / L"Tarn";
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
