#pragma once
// Identity of the machine the app runs on.
#include <string>

namespace tarn::platform {

// The operating system's machine identifier (Windows: the MachineGuid registry value;
// Linux: /etc/machine-id). Empty when it cannot be read; never throws.
std::string machineGuid();

}  // namespace tarn::platform
