#pragma once
// Well-known directories.
#include <filesystem>

namespace tarn::platform {

// The per-user directory where the app keeps its state files ("Tarn" inside the
// user's local application data). Created when missing; throws std::runtime_error
// when it cannot be determined or created.
std::filesystem::path userDataDir();

// The service's data directory: "<ProgramData>/Tarn" when ProgramData is set,
// else the system default. Not created here.
std::filesystem::path serviceDataDir();

}  // namespace tarn::platform
