#pragma once
// What "install" registers with the Windows service manager, as plain values so that they are
// tested on every platform; install_windows.cpp hands them to the Win32 calls unchanged.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::service::registration {

inline constexpr std::string_view serviceName = "TarnService";
inline constexpr std::string_view displayName = "Tarn";
inline constexpr std::string_view executableName = "tarn-service.exe";
// The Win32 values (checked against the SDK constants where they are used).
inline constexpr std::uint32_t serviceType = 0x10;  // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t startType = 2;       // SERVICE_AUTO_START
inline constexpr std::uint32_t errorControl = 0;    // SERVICE_ERROR_IGNORE
// SYSTEM: query, start, stop, pause, interrogate, user control, read. Administrators: those plus
// change, delete, write DACL and owner. Interactive users: query, start, interrogate, user
// control, read; never stop, pause or change.
inline constexpr std::string_view serviceSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;IU)";

struct RecoveryAction {
  std::uint32_t type;     // 1: SC_ACTION_RESTART
  std::uint32_t delayMs;
  bool operator==(const RecoveryAction&) const = default;
};
inline constexpr std::array<RecoveryAction, 3> recoveryActions{{{1, 2000}, {1, 5000}, {1, 30000}}};
inline constexpr std::uint32_t failureResetSeconds = 86400;

// The executable path of a new registration: exeDir, a backslash, "tarn-service.exe"; in double
// quotes only when it contains blanks.
std::string createPath(std::string_view exeDir);
// The path written over an existing registration: always in double quotes.
std::string updatePath(std::string_view exeDir);

// How uninstall waits for a stop: every 200 ms, at most 50 times.
inline constexpr std::uint32_t stopPollMs = 200;
inline constexpr int stopPolls = 50;

}  // namespace tarn::service::registration
