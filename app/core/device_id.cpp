#include "core/device_id.h"

#include <optional>

#include "tarn/platform/crypto.h"
#include "tarn/platform/machine.h"

namespace tarn {
namespace {

// The app is single-threaded; two fetches that race here would compute the same value.
std::function<std::string()>& source() {
  static std::function<std::string()> s;
  return s;
}

std::optional<std::string>& kept() {
  static std::optional<std::string> value;
  return value;
}

}  // namespace

std::string deviceIdOf(std::string_view machineGuid) {
  if (machineGuid.empty()) return {};
  std::string input = "mxq-devid:";
  input += machineGuid;
  return platform::sha256Hex(input);
}

std::string deviceId() {
  if (!kept()) kept() = deviceIdOf(source() ? source()() : platform::machineGuid());
  return *kept();
}

void setMachineGuidSource(std::function<std::string()> s) {
  source() = std::move(s);
  kept().reset();
}

}  // namespace tarn
