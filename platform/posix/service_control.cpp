#include "tarn/platform/service_control.h"

namespace tarn::platform {

// The unit that `tarn-service install` writes.
std::vector<std::string> serviceStartCommand() {
  return {"systemctl", "--no-ask-password", "start", "tarn-service.service"};
}

}  // namespace tarn::platform
