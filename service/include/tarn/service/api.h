#pragma once
// The service's working life: its data directory, the loopback control API with its discovery
// file, and the core supervisor behind it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/service/context.h"
#include "tarn/service/http_server.h"

namespace tarn::service {

inline constexpr std::string_view serviceVersion = TARN_VERSION;
inline constexpr std::size_t startBodyLimit = 8 * 1024 * 1024;
inline constexpr std::size_t updateBodyLimit = 4096;
inline constexpr std::chrono::milliseconds headerReadLimit{5000};
inline constexpr std::chrono::milliseconds shutdownDeadline{2000};
inline constexpr std::size_t tokenBytes = 24;

// The service's data directory: "<ProgramData>/Tarn", else the system default.
std::filesystem::path dataDir();

// A JSON answer: compact, sorted keys, markup characters escaped, one trailing newline.
HttpResponse reply(unsigned status, const nlohmann::json& body);

// The bearer rule: a leading "Bearer " is dropped, the rest compared in constant time.
bool tokenMatches(std::string_view authorization, std::string_view token);

// Lowercase hexadecimal of `tokenBytes` bytes from the secure random source.
std::string newToken();

struct ServeOptions {
  std::filesystem::path dataDir;   // default: dataDir()
  std::filesystem::path coreExe;   // default: tarn-core beside the service
  // When set, the sweep before each core start kills only cores inside this directory (tests and
  // development builds running several services side by side); empty: every tarn-core.
  std::filesystem::path strayScope;
  unsigned threads = 0;  // 0: one per processor, at least two
  std::chrono::milliseconds headerTimeout = headerReadLimit;
  std::chrono::milliseconds shutdownDeadline = service::shutdownDeadline;
  // Called once the discovery file is written, with the port.
  std::function<void(std::uint16_t)> onReady;
};

// Serves until `context` is cancelled. Returns nothing when the server was shut down, else the
// first error met (preparing the directories, listening, writing the discovery file, accepting).
std::optional<std::string> serve(Context& context, const ServeOptions& options = {});

}  // namespace tarn::service
