#include "tarn/service/api.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <sstream>
#include <thread>

#include "tarn/platform/files.h"
#include "tarn/platform/paths.h"
#include "tarn/platform/process.h"
#include "tarn/platform/protect.h"
#include "tarn/platform/random.h"
#include "tarn/service/core_proc.h"
#include "tarn/service/json_text.h"
#include "tarn/service/sanitize.h"

namespace tarn::service {

using nlohmann::json;
namespace fs = std::filesystem;

// Header fields beyond this are answered 431.
constexpr std::size_t headerBytesLimit = 1 << 20;

// Where serve keeps its data when ServeOptions names no directory.
fs::path dataDir() { return platform::serviceDataDir(); }

// Every JSON answer goes through jsonText, so keys come out sorted; a newline ends the body.
HttpResponse reply(unsigned status, const json& body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = jsonText(body);
  r.body.push_back('\n');
  return r;
}

bool tokenMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view bearer = "Bearer ";
  // Without the "Bearer " prefix the whole header is compared, so a bare token also matches.
  if (authorization.starts_with(bearer)) authorization.remove_prefix(bearer.size());
  // A length mismatch returns at once, so only the length, not the content, can show in the
  // timing.
  if (authorization.size() != token.size()) return false;
  volatile unsigned char diff = 0;  // no early exit: the time taken tells nothing of the token
  for (std::size_t i = 0; i < token.size(); ++i)
    diff = diff | static_cast<unsigned char>(authorization[i] ^ token[i]);
  return diff == 0;
}

// Hex-encodes tokenBytes of system randomness, two lowercase digits per byte (0x3c gives "3c"), so
// the token is twice tokenBytes long; a failure of secureRandom surfaces as serve's error.
std::string newToken() {
  std::array<std::byte, tokenBytes> bytes;
  platform::secureRandom(bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (auto b : bytes) {
    hex += digits[static_cast<unsigned>(b) >> 4];
    hex += digits[static_cast<unsigned>(b) & 15];
  }
  return hex;
}

namespace {

// The text member "path" of the first JSON value in the body; empty when there is none.
std::string updatePath(const std::string& body) {
  // Bad UTF-8 is replaced before parsing, and nesting deeper than maxJsonDepth yields no path.
  std::string repaired;
  if (!repairJsonText(body, repaired, maxJsonDepth)) return {};
  // An empty repair means the body needed none, so the original text is parsed.
  std::istringstream in(repaired.empty() ? body : repaired);
  json value;
  try {
    in >> value;  // one value; what follows it is not read
  } catch (const json::exception&) {
    return {};
  }
  // A non-object, a missing "path", a non-string "path" and an empty string all give empty.
  if (!value.is_object()) return {};
  auto it = value.find("path");
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Each route gives method, path, body limit (0 reads no body), whether the handler runs on a
// thread of its own, and the handler; the guard runs before any of them.
std::vector<HttpRoute> routes(const std::shared_ptr<coreProc>& core) {
  std::vector<HttpRoute> r;
  r.push_back({"GET", "/status", 0, false, [core](const HttpRequest&, std::string, bool) {
                 return reply(200, {{"state", core->status()}, {"version", serviceVersion}});
               }});
  r.push_back({"GET", "/log", 0, false, [core](const HttpRequest&, std::string, bool) {
                 HttpResponse res;
                 res.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
                 res.body = core->log();
                 return res;
               }});
  // Blocking because core->start waits for the check run and for a running core to stop. bodyRead
  // is false when reading the body failed, and a body cut at startBodyLimit reaches sanitize as it
  // is.
  r.push_back({"POST", "/start", startBodyLimit, true, [core](const HttpRequest&, std::string body, bool bodyRead) {
                 if (!bodyRead) return reply(400, {{"error", "read"}});
                 // Only the sanitized rewrite, never the client's text, is handed to the core.
                 auto config = sanitize(body);
                 if (auto* refusal = std::get_if<PolicyError>(&config))
                   return reply(400, {{"detail", refusal->text}, {"error", "config"}});
                 if (auto error = core->start(std::get<std::string>(config)))
                   return reply(400, {{"detail", *error}, {"error", "start"}});
                 return reply(200, {{"ok", true}});
               }});
  r.push_back({"POST", "/stop", 0, true, [core](const HttpRequest&, std::string, bool) {
                 core->stop();
                 return reply(200, {{"ok", true}});
               }});
  // Not blocking, since it only parses the body; a usable path still ends in the 502 below.
  r.push_back({"POST", "/update", updateBodyLimit, false, [](const HttpRequest&, std::string body, bool) {
                 if (updatePath(body).empty()) return reply(400, {{"error", "path"}});
                 // Fetching and checking the update manifest is not built yet.
                 return reply(502, {{"error", "manifest"}});
               }});
  return r;
}

}  // namespace

std::optional<std::string> serve(Context& context, const ServeOptions& options) {
  // An empty dataDir in the options selects the platform's service data directory.
  const fs::path data = options.dataDir.empty() ? dataDir() : options.dataDir;
  const fs::path coreDir = data / "core";
  const fs::path updateDir = data / "update";
  try {
    fs::create_directories(data);
    fs::create_directories(coreDir);
    fs::create_directories(updateDir);
    platform::protect(data, platform::Protection::dataDir);
    platform::protect(coreDir, platform::Protection::privateDir);
    platform::protect(updateDir, platform::Protection::privateDir);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }

  CoreOptions coreOptions;
  coreOptions.dir = coreDir;
  coreOptions.exe = options.coreExe;
  if (!options.strayScope.empty())
    coreOptions.killStrays = [scope = options.strayScope] { platform::killByName(coreBaseName, scope); };
  auto core = coreProc::newCore(std::move(coreOptions));
  // From here on every return closes the core, failures included.
  struct CloseCore {
    std::shared_ptr<coreProc> core;
    ~CloseCore() { core->close(); }
  } closeCore{core};

  // Zero means one thread per hardware thread, but never fewer than two, also when the count is
  // unknown and reported as 0.
  unsigned threads = options.threads != 0 ? options.threads : std::max(2u, std::thread::hardware_concurrency());
  HttpServer server({options.headerTimeout, headerBytesLimit, threads});
  std::uint16_t port;
  try {
    // Binds port 0, so the system picks the port that the discovery record and the Host check then
    // use.
    port = server.listen("127.0.0.1");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  std::string token;
  try {
    token = newToken();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }

  const fs::path discovery = data / "service.json";
  struct DeleteDiscovery {
    fs::path path;
    ~DeleteDiscovery() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  };
  std::error_code ignored;
  // A file left from an earlier run is removed before the deleter is armed, so no stale port and
  // token stay findable while this run starts.
  fs::remove(discovery, ignored);
  DeleteDiscovery deleteDiscovery{discovery};
  try {
    // Built by hand, e.g. {"port":50123,"token":"…","version":"…"}; the token is hex digits, so it
    // needs no escaping.
    std::string record = "{\"port\":" + std::to_string(port) + ",\"token\":\"" + token + "\",\"version\":\"" +
                         std::string(serviceVersion) + "\"}";
    // Readable by group and others so unprivileged clients can read the token; only the owner may
    // write.
    platform::writeFileAtomic(discovery, record, fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read | fs::perms::others_read);
    platform::protect(discovery, platform::Protection::publicFile);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }

  const std::string expectedHost = "127.0.0.1:" + std::to_string(port);
  auto guard = [expectedHost, token](const HttpRequest& req) -> std::optional<HttpResponse> {
    bool hostOk = req.hostCount == 1 && req.host == expectedHost;
    // Both checks are made before either decides, so the token comparison runs on every request.
    bool tokenOk = tokenMatches(req.authorization, token);
    if (hostOk && tokenOk) return std::nullopt;
    return textResponse(403, "forbidden");
  };

  std::atomic<bool> failed = false;
  // Called from an io thread when accepting fails for good; wake lets waitUntil recheck failed.
  server.onFatal([&] {
    failed = true;
    context.wake();
  });
  server.start(routes(core), guard);
  if (options.onReady) options.onReady(port);
  // Returns when failed is set or the context is cancelled, which is how both callers end serve.
  context.waitUntil([&] { return failed.load(); });
  // The shutdown: the core first, then the server with its deadline.
  core->stop();
  // Open connections get up to shutdownDeadline; error() then holds the accept failure, if there
  // was one.
  server.shutdown(options.shutdownDeadline);
  return server.error();
}

}  // namespace tarn::service
