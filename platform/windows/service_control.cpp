#include "tarn/platform/service_control.h"

namespace tarn::platform {

// Returns the sc.exe command line that starts the service by its registered name.
std::vector<std::string> serviceStartCommand() { return {"sc.exe", "start", "TarnService"}; }

}  // namespace tarn::platform
