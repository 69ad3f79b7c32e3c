#pragma once
// Registering the service with the system's service manager. On Linux: a systemd unit that runs
// the service in the foreground and restarts it on failure, and a polkit rule that lets a user of
// the active local session start it, but not stop or change it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::service {

inline constexpr std::string_view unitName = "tarn-service.service";
inline constexpr std::string_view unitPath = "etc/systemd/system/tarn-service.service";
inline constexpr std::string_view polkitRulePath = "etc/polkit-1/rules.d/50-tarn-service.rules";
inline constexpr std::string_view serviceFileName = "tarn-service";
inline constexpr std::string_view serviceDescription =
    "Подключение Tarn: держит туннель, чтобы приложению не нужны были права администратора.";

std::string unitText(const std::filesystem::path& servicePath);
std::string polkitRuleText();

// Writes (or rewrites) the unit and the rule below `root` ("/" in production).
void writeInstallFiles(const std::filesystem::path& root, const std::filesystem::path& servicePath);
// Removes both; true when the unit existed.
bool removeInstallFiles(const std::filesystem::path& root);

// Registers, enables and starts the service (a running one keeps running). Error text or nothing.
std::optional<std::string> install();
// Stops, unregisters and deletes it; succeeds silently when it isn't installed.
std::optional<std::string> uninstall();

}  // namespace tarn::service
