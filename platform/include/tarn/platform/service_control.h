#pragma once
// How an ordinary user asks the system's service manager to start the Tarn service (its
// rights allow that). Callers run the command hidden, ignore its outcome and check by talking
// to the service afterwards.
#include <string>
#include <vector>

namespace tarn::platform {

// Program and arguments; the program is found through the search path.
std::vector<std::string> serviceStartCommand();

}  // namespace tarn::platform
