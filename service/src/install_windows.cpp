// Registration with the Windows service control manager is not built yet: the Windows service
// framework arrives with the Windows build.
#include "tarn/service/install.h"

namespace tarn::service {

std::optional<std::string> install() { return std::string("not built for Windows yet"); }
std::optional<std::string> uninstall() { return std::string("not built for Windows yet"); }

}  // namespace tarn::service
