// tarn-fake-core: a stand-in for the VPN core in tests and the demo. It speaks the core's command
// line ("check"/"run" with -c and -D), its failure style (FATAL lines on standard error, exit code
// 1) and its control API, and does what a scenario file tells it (see README.md).
#include "os.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// How often a running core looks at its scenario file for a staged exit.
constexpr auto scenarioPoll = 50ms;

// Set during static initialization at process start; stamp measures from this point.
const auto startedAt = std::chrono::steady_clock::now();

// Flushes stdio and then calls _Exit, which skips static destructors and exit handlers while
// detached threads may still be using core and scenario.
[[noreturn]] void quit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// Whole seconds since start, zero-padded to four digits: 3.7 s gives "[0003]".
std::string stamp() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt).count();
  char buf[16];
  std::snprintf(buf, sizeof buf, "[%04lld]", static_cast<long long>(secs));
  return buf;
}

// Produces lines such as "FATAL[0003] text", with no space between level and stamp, flushed at
// once so a reader of the pipe has them before the process ends.
void logLine(const char* level, const std::string& text) {
  std::fprintf(stderr, "%s%s %s\n", level, stamp().c_str(), text.c_str());
  std::fflush(stderr);
}

// Logs one FATAL line and exits, with code 1 unless a scenario asks for another.
[[noreturn]] void fatal(const std::string& text, int code = 1) {
  logLine("FATAL", text);
  quit(code);
}

// --- scenario -------------------------------------------------------------------------------

class Scenario {
 public:
  // Reads the file at construction, so the first get already has data; an empty path turns off all
  // reading and leaves an empty object.
  explicit Scenario(std::string path) : path_(std::move(path)) { refresh(); }

  // Re-reads the file when its size or time stamp changed; returns the current content.
  json get() {
    refresh();
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  // The key is the file size and write time, so an edit that keeps both the same goes unseen. key_
  // starts as "-", which no real key equals, so the first call always reads. A missing file gives
  // key "": it is read once while it stays missing, and the data becomes an empty object.
  void refresh() {
    if (path_.empty()) return;
    std::string key;
    std::error_code sizeError, timeError;
    auto size = std::filesystem::file_size(path_, sizeError);
    auto time = std::filesystem::last_write_time(path_, timeError);
    if (!sizeError && !timeError)
      key = std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count());
    std::lock_guard lock(mu_);
    if (key == key_) return;
    key_ = key;
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    json parsed = json::parse(text.str(), nullptr, false);
    // A half-written file reads as invalid; the next change brings the whole one.
    if (parsed.is_object()) data_ = std::move(parsed);
    else if (key.empty()) data_ = json::object();
  }

  std::string path_;
  std::mutex mu_;
  std::string key_ = "-";
  json data_ = json::object();
};

// Created in main before either mode starts; every reader goes through get, which may read the
// file again.
std::unique_ptr<Scenario> scenario;

// Returns a copy of the named object member, or an empty object when it is missing or not an
// object, so lookups can be chained, as section(section(config, "experimental"), "clash_api")
// does.
json section(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : json::object();
}

// Gives the fallback when the key is missing, null or of another kind, so "delayMs": "300" yields
// the fallback.
template <typename T>
T value(const json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

// --- configuration ------------------------------------------------------------------------

struct Outbound {
  std::string type;
  // Members of a selector or urltest group, in config order; empty for every other type.
  std::vector<std::string> members;  // for selector and urltest
  // The member a group currently routes through; empty for other types.
  std::string now;
};

// State shared by the control API threads: mu guards outbounds and the traffic counters.
// controller and secret are set by loadConfig before any thread starts and are only read after
// that.
struct Core {
  std::mutex mu;
  std::map<std::string, Outbound> outbounds;
  std::string controller;
  std::string secret;
  // Running totals built from rate times elapsed time and added to the scenario's fixed base on
  // each connections request.
  double upload = 0, download = 0;
  std::chrono::steady_clock::time_point trafficAt = std::chrono::steady_clock::now();
};

Core core;

// Types the config may use; an inbound or outbound of any other type ends the process with an
// "unknown ... type" FATAL line.
const std::set<std::string> inboundTypes = {"tun",   "mixed",  "socks",     "http",     "direct", "shadowsocks",
                                            "vmess", "trojan", "naive",     "hysteria", "vless",  "hysteria2",
                                            "tuic",  "redirect", "tproxy",  "shadowtls"};
const std::set<std::string> outboundTypes = {"direct",   "block",     "dns",         "socks",       "http",
                                             "shadowsocks", "vmess",  "trojan",      "wireguard",   "hysteria",
                                             "vless",    "shadowtls", "tuic",        "hysteria2",   "tor",
                                             "ssh",      "selector",  "urltest",     "naive"};

// Validates the config and fills core, ending the process with a FATAL line and exit code 1 on the
// first problem. Outbounds are checked in two passes: the first records every tag, the second
// checks that group members and defaults name existing tags, so a group may list outbounds defined
// after it.
void loadConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) fatal("read config at " + path + ": open " + path + ": no such file or directory");
  std::stringstream text;
  text << in.rdbuf();
  json config;
  try {
    config = json::parse(text.str());
  } catch (const json::exception& e) {
    fatal("decode config at " + path + ": " + e.what());
  }
  if (!config.is_object()) fatal("decode config at " + path + ": not an object");

  if (auto it = config.find("inbounds"); it != config.end() && it->is_array()) {
    for (std::size_t i = 0; i < it->size(); ++i) {
      std::string type = value<std::string>((*it)[i], "type", "");
      if (!inboundTypes.count(type)) fatal("create inbound[" + std::to_string(i) + "]: unknown inbound type: " + type);
    }
  }
  if (auto it = config.find("outbounds"); it != config.end() && it->is_array()) {
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& o = (*it)[i];
      std::string type = value<std::string>(o, "type", "");
      std::string tag = value<std::string>(o, "tag", "");
      if (!outboundTypes.count(type)) fatal("create outbound[" + std::to_string(i) + "]: unknown outbound type: " + type);
      // An outbound without a tag is known by its type, so two untagged "direct" outbounds collide
      // as duplicates.
      if (tag.empty()) tag = type;
      if (core.outbounds.count(tag)) fatal("duplicate outbound tag: " + tag);
      Outbound ob{type, {}, {}};
      if (type == "selector" || type == "urltest") {
        ob.members = value<std::vector<std::string>>(o, "outbounds", {});
        if (ob.members.empty()) fatal("initialize outbound/" + type + "[" + tag + "]: missing tags");
        // The default falls back to the first member; whether it is a member at all is checked in
        // the second pass.
        ob.now = value<std::string>(o, "default", ob.members.front());
      }
      core.outbounds[tag] = ob;
    }
  }
  for (auto& [tag, ob] : core.outbounds) {
    for (const auto& m : ob.members)
      if (!core.outbounds.count(m)) fatal("initialize outbound/" + ob.type + "[" + tag + "]: outbound not found: " + m);
    if (!ob.members.empty() && std::find(ob.members.begin(), ob.members.end(), ob.now) == ob.members.end())
      fatal("initialize outbound/" + ob.type + "[" + tag + "]: default outbound not found: " + ob.now);
  }
  // Missing sections read as empty objects, so a config without a control API leaves controller
  // empty and run opens no port.
  json clash = section(section(config, "experimental"), "clash_api");
  core.controller = value<std::string>(clash, "external_controller", "");
  core.secret = value<std::string>(clash, "secret", "");
  if (!core.controller.empty()) {
    auto colon = core.controller.rfind(':');
    bool ok = colon != std::string::npos && colon + 1 < core.controller.size() &&
              core.controller.find_first_not_of("0123456789", colon + 1) == std::string::npos;
    if (!ok) fatal("parse clash api address " + core.controller + ": missing port in address");
  }
}

// --- delay tests --------------------------------------------------------------------------

struct DelayResult {
  unsigned status;  // 200, 503 or 504
  long delay;
};

std::string extraCa() {
  // Empty when the variable is unset; the value is handed to fetchUrl for every delay-test fetch.
  const char* ca = std::getenv("TARN_FAKE_CORE_CA");
  return ca != nullptr ? ca : "";
}


// The leaf a group currently routes through.
std::string resolve(std::string tag) {
  // Follows each group's current choice down to a tag that isn't a group; the 16-hop bound ends
  // the walk if groups point at each other. A tag that isn't configured comes back unchanged.
  std::lock_guard lock(core.mu);
  for (int hops = 0; hops < 16; ++hops) {
    auto it = core.outbounds.find(tag);
    if (it == core.outbounds.end() || it->second.members.empty()) break;
    tag = it->second.now;
  }
  return tag;
}

DelayResult delayTest(const std::string& tag, const std::string& url, long timeoutMs) {
  auto begin = std::chrono::steady_clock::now();
  json outbounds = section(scenario->get(), "outbounds");
  json own = section(outbounds, tag.c_str());
  json leaf = section(outbounds, resolve(tag).c_str());
  // A rule under the tested tag itself wins, otherwise the rule of the leaf it resolves to is
  // used: testing "proxy" while it routes through "A" uses outbounds.A unless outbounds.proxy
  // exists.
  json rule = own.empty() ? leaf : own;
  long delayMs = value<long>(rule, "delayMs", 0);
  std::string fail = value<std::string>(rule, "fail", "");
  // A scripted delay at or beyond the timeout is treated as a timeout: the full timeout is spent
  // before the 504.
  if (fail == "timeout" || delayMs >= timeoutMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return {504, 0};
  }
  if (fail == "error") return {503, 0};
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));

  // The fetch gets what remains of the timeout, at least 1 ms: timeout 5000 with delayMs 300
  // leaves 4700. The reported delay is the whole elapsed time including the scripted sleep, and at
  // least 1.
  long left = timeoutMs - delayMs;
  FetchOutcome outcome = fetchUrl(url, std::max(1L, left), extraCa());
  long elapsed = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count());
  if (outcome == FetchOutcome::timeout) return {504, 0};
  if (outcome != FetchOutcome::ok) return {503, 0};
  return {200, std::max(1L, elapsed)};
}

// --- control API --------------------------------------------------------------------------

std::string percentDecode(std::string_view s) {
  // Decodes %XX only when two hex digits follow; anything else, including a lone '%', is copied as
  // is, and '+' stays '+'.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits on '&', then on the first '='. A repeated key keeps its last value and a key without '='
// maps to "", so "url=a%26b&timeout=5" gives url "a&b" and timeout "5".
std::map<std::string, std::string> queryOf(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    auto eq = pair.find('=');
    out[percentDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// Maps config types to the names the control API reports; unlisted types are reported unchanged.
std::string typeName(const std::string& type) {
  static const std::map<std::string, std::string> names = {
      {"selector", "Selector"}, {"urltest", "URLTest"}, {"direct", "Direct"}, {"block", "Reject"},
      {"shadowsocks", "Shadowsocks"}, {"vmess", "VMess"}, {"trojan", "Trojan"}, {"vless", "VLESS"},
      {"hysteria2", "Hysteria2"}, {"wireguard", "WireGuard"}, {"dns", "DNS"}};
  auto it = names.find(type);
  return it != names.end() ? it->second : type;
}

// Groups also carry "now" and "all"; "history" is always empty.
json proxyInfo(const std::string& tag, const Outbound& ob) {
  json info = {{"type", typeName(ob.type)}, {"name", tag}, {"udp", true}, {"history", json::array()}};
  if (!ob.members.empty()) {
    info["now"] = ob.now;
    info["all"] = ob.members;
  }
  return info;
}

using Response = http::response<http::string_body>;

// The body is compact JSON plus a newline; prepare_payload sets Content-Length from it.
Response answer(unsigned version, http::status status, const json& body) {
  Response res{status, version};
  res.set(http::field::content_type, "application/json");
  res.body() = body.dump() + "\n";
  res.prepare_payload();
  return res;
}

Response noContent(unsigned version) {
  Response res{http::status::no_content, version};
  res.prepare_payload();
  return res;
}

// Answers one control API request: GET /version, /connections, GET /proxies, /proxies/<tag> with
// GET, PUT or /delay, and /group/<tag>/delay; any other request is a 404. When a secret is
// configured, every request must carry it before routing.
Response handle(const http::request<http::string_body>& req) {
  const unsigned v = req.version();
  if (!core.secret.empty()) {
    auto it = req.find(http::field::authorization);
    std::string auth = it == req.end() ? "" : std::string(it->value());
    // The header must equal "Bearer " followed by the secret exactly.
    if (auth != "Bearer " + core.secret) return answer(v, http::status::unauthorized, {{"message", "Unauthorized"}});
  }
  std::string_view target(req.target().data(), req.target().size());
  auto qpos = target.find('?');
  std::string_view rawPath = target.substr(0, qpos);
  auto query = queryOf(qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1));
  const auto notFound = json{{"message", "Resource not found"}};

  // Segments, each percent-decoded on its own so that an encoded "/" stays inside its tag.
  std::vector<std::string> seg;
  // Starts at 1 to skip the leading '/'; "/" yields one empty segment and a trailing '/' yields an
  // empty last segment.
  for (std::size_t start = 1; start <= rawPath.size();) {
    auto slash = rawPath.find('/', start);
    seg.push_back(percentDecode(rawPath.substr(start, slash == std::string_view::npos ? slash : slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const auto method = req.method();

  if (seg.size() == 1 && seg[0] == "version" && method == http::verb::get)
    return answer(v, http::status::ok, {{"premium", true}, {"version", "sing-box 1.10.0 (tarn-fake-core)"}});

  if (seg.size() == 1 && seg[0] == "connections") {
    // DELETE is answered 204; nothing is tracked that it could close.
    if (method == http::verb::delete_) return noContent(v);
    if (method != http::verb::get) return answer(v, http::status::method_not_allowed, {{"message", "Method not allowed"}});
    json traffic = section(scenario->get(), "traffic");
    std::lock_guard lock(core.mu);
    auto now = std::chrono::steady_clock::now();
    // Counters grow by rate times the seconds since the previous call, the first call measuring
    // from process start: uploadPerSec 1000 with calls 2.5 s apart adds 2500.
    double secs = std::chrono::duration<double>(now - core.trafficAt).count();
    core.trafficAt = now;
    core.upload += value<double>(traffic, "uploadPerSec", 0) * secs;
    core.download += value<double>(traffic, "downloadPerSec", 0) * secs;
    auto up = static_cast<long long>(value<double>(traffic, "upload", 0) + core.upload);
    auto down = static_cast<long long>(value<double>(traffic, "download", 0) + core.download);
    return answer(v, http::status::ok,
                  {{"downloadTotal", down}, {"uploadTotal", up}, {"connections", json::array()}, {"memory", 0}});
  }

  if (seg.size() == 1 && seg[0] == "proxies" && method == http::verb::get) {
    json all = json::object();
    std::lock_guard lock(core.mu);
    for (const auto& [tag, ob] : core.outbounds) all[tag] = proxyInfo(tag, ob);
    return answer(v, http::status::ok, {{"proxies", all}});
  }

  if (seg.size() >= 2 && (seg[0] == "proxies" || seg[0] == "group")) {
    const std::string& tag = seg[1];
    // Copied under the lock so the lock isn't held through a delay test; PUT takes the lock again
    // to change the stored entry.
    Outbound ob;
    {
      std::lock_guard lock(core.mu);
      auto it = core.outbounds.find(tag);
      if (it == core.outbounds.end()) return answer(v, http::status::not_found, notFound);
      ob = it->second;
    }
    bool delay = seg.size() == 3 && seg[2] == "delay" && method == http::verb::get;
    if (seg[0] == "proxies" && seg.size() == 2 && method == http::verb::get) return answer(v, http::status::ok, proxyInfo(tag, ob));
    if (seg[0] == "proxies" && seg.size() == 2 && method == http::verb::put) {
      json body = json::parse(req.body(), nullptr, false);
      std::string name = body.is_object() ? value<std::string>(body, "name", "") : "";
      // A body that isn't a JSON object, or lacks a non-empty string "name", is answered 400.
      if (body.is_discarded() || name.empty()) return answer(v, http::status::bad_request, {{"message", "Body invalid"}});
      // Only selectors can be switched here; a urltest changes its choice only through its group
      // delay test.
      if (ob.type != "selector") return answer(v, http::status::bad_request, {{"message", "Must be a Selector"}});
      std::lock_guard lock(core.mu);
      auto& sel = core.outbounds[tag];
      if (std::find(sel.members.begin(), sel.members.end(), name) == sel.members.end())
        return answer(v, http::status::bad_request, {{"message", "Selector update error: not found"}});
      sel.now = name;
      return noContent(v);
    }
    if (delay) {
      auto url = query.find("url");
      long timeout = 0;
      try {
        // A missing or non-numeric timeout becomes 0 and so leads to a 400.
        timeout = std::stol(query.count("timeout") ? query["timeout"] : "");
      } catch (const std::exception&) {
        timeout = 0;
      }
      if (url == query.end() || url->second.empty() || timeout <= 0)
        return answer(v, http::status::bad_request, {{"message", "Body invalid"}});
      // /proxies/<tag>/delay tests one tag, a group through its current choice; /group/<tag>/delay
      // tests each member.
      if (seg[0] == "proxies") {
        auto r = delayTest(tag, url->second, timeout);
        if (r.status == 504) return answer(v, http::status::gateway_timeout, {{"message", "Timeout"}});
        if (r.status == 503)
          return answer(v, http::status::service_unavailable, {{"message", "An error occurred in the delay test"}});
        return answer(v, http::status::ok, {{"delay", r.delay}});
      }
      if (ob.members.empty()) return answer(v, http::status::not_found, notFound);
      // The group tests every member at once; a latency group then moves to the fastest.
      std::vector<std::thread> tests;
      std::vector<DelayResult> results(ob.members.size());
      for (std::size_t i = 0; i < ob.members.size(); ++i)
        tests.emplace_back([&, i] { results[i] = delayTest(ob.members[i], url->second, timeout); });
      for (auto& t : tests) t.join();
      json out = json::object();
      std::string best;
      long bestDelay = 0;
      for (std::size_t i = 0; i < ob.members.size(); ++i) {
        // Failed members are left out of the answer; the strict comparison keeps the earliest
        // member when delays are equal.
        if (results[i].status != 200) continue;
        out[ob.members[i]] = results[i].delay;
        if (best.empty() || results[i].delay < bestDelay) {
          best = ob.members[i];
          bestDelay = results[i].delay;
        }
      }
      // Only a urltest moves to the fastest member; a selector keeps its choice, and nothing
      // changes when every member failed.
      if (ob.type == "urltest" && !best.empty()) {
        std::lock_guard lock(core.mu);
        core.outbounds[tag].now = best;
      }
      return answer(v, http::status::ok, out);
    }
  }
  return answer(v, http::status::not_found, notFound);
}

// Plain HTTP, one thread per connection: each answer echoes the request's keep-alive, and the loop
// ends on an error or a request without it.
void serveConnection(tcp::socket socket) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) break;
    auto res = handle(req);
    res.keep_alive(req.keep_alive());
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  // Shuts down only the send side; the socket is closed when it is destroyed.
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

// --- modes --------------------------------------------------------------------------------

void emitOutput(const json& items) {
  // Each item writes "text" plus a newline "repeat" times (default 1) to stdout or, by default,
  // stderr; "bytes" above 0 replaces the text with that many 'x' characters.
  if (!items.is_array()) return;
  for (const auto& item : items) {
    FILE* stream = value<std::string>(item, "stream", "stderr") == "stdout" ? stdout : stderr;
    std::string text = value<std::string>(item, "text", "");
    auto bytes = value<std::size_t>(item, "bytes", 0);
    if (bytes > 0) text = std::string(bytes, 'x');
    auto repeat = value<std::size_t>(item, "repeat", 1);
    std::string line = text + "\n";
    std::string chunk;
    for (std::size_t i = 0; i < repeat; ++i) {
      chunk += line;
      // Writing in chunks of about 64 KiB keeps a large repeat from building one huge string:
      // bytes 1000 with repeat 100 gives 1001-byte lines, written after the 66th line and then as
      // the last 34.
      if (chunk.size() >= (1 << 16)) {
        std::fwrite(chunk.data(), 1, chunk.size(), stream);
        chunk.clear();
      }
    }
    std::fwrite(chunk.data(), 1, chunk.size(), stream);
    std::fflush(stream);
  }
}

// Emits the scripted output, waits, then validates the config, which may end with exit 1 before
// the scripted failure is reached. A scripted "fail" exits with exitCode or 1; otherwise the mode
// returns exitCode or 0.
int check(const std::string& config) {
  json s = section(scenario->get(), "check");
  emitOutput(s.value("output", json::array()));
  std::this_thread::sleep_for(std::chrono::milliseconds(value<long>(s, "delayMs", 0)));
  loadConfig(config);
  std::string fail = value<std::string>(s, "fail", "");
  if (!fail.empty()) fatal(fail, value<int>(s, "exitCode", 1));
  return value<int>(s, "exitCode", 0);
}

int run(const std::string& config) {
  json s = section(scenario->get(), "run");
  // The config is loaded first, so its errors come before anything scripted for run mode.
  loadConfig(config);
  const bool quiet = value<bool>(s, "quiet", false);
  if (!quiet) logLine("INFO", "network: updated default interface");
  std::this_thread::sleep_for(std::chrono::milliseconds(value<long>(s, "startDelayMs", 0)));
  std::string fail = value<std::string>(s, "fail", "");
  if (!fail.empty()) fatal(fail, value<int>(s, "exitCode", 1));

  // The stop callback logs a stop line and exits 0; the scenario's ignoreTerm flag is passed
  // through to onTermination.
  onTermination(value<bool>(s, "ignoreTerm", false), [] {
    logLine("INFO", "sing-box stopped");
    quit(0);
  });
  // Every 50 ms this thread looks for a top-level "exit" object in the scenario and ends the core
  // with its code, default 1, after logging its text as ERROR, so a test can stage a crash by
  // rewriting the file.
  std::thread([] {
    for (;;) {
      json current = scenario->get();
      if (auto e = current.find("exit"); e != current.end() && e->is_object()) {
        int code = value<int>(*e, "code", 1);
        std::string text = value<std::string>(*e, "text", "");
        if (!text.empty()) logLine("ERROR", text);
        quit(code);
      }
      std::this_thread::sleep_for(scenarioPoll);
    }
  }).detach();
  // A non-negative exitAfterMs ends the process after that many milliseconds with exitCode,
  // default 1; this timer and the watcher run side by side and whichever fires first ends the
  // core.
  if (long after = value<long>(s, "exitAfterMs", -1); after >= 0) {
    int code = value<int>(s, "exitCode", 1);
    std::thread([after, code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      quit(code);
    }).detach();
  }

  std::optional<net::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  if (!core.controller.empty()) {
    // The control port opens last: a client that can connect may rely on everything else.
    auto colon = core.controller.rfind(':');
    std::string host = core.controller.substr(0, colon);
    // loadConfig already checked that digits follow the last colon; an empty host means every IPv4
    // address.
    auto port = static_cast<unsigned short>(std::stoi(core.controller.substr(colon + 1)));
    // Accepts are synchronous here, so the io_context is never run and only provides the sockets.
    ioc.emplace(1);
    beast::error_code ec;
    auto address = net::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
    if (ec) fatal("start clash api server: listen tcp " + core.controller + ": " + ec.message());
    acceptor.emplace(*ioc);
    tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), ec);
    // Like the real core's listeners: a restart may bind while old connections sit in TIME_WAIT.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec)
      fatal("start service: start clash api server: listen tcp " + core.controller + ": bind: " +
            (ec == net::error::address_in_use ? "address already in use" : ec.message()));
  }
  // The "started" line comes only after the control port is listening.
  if (!quiet) logLine("INFO", "sing-box started (0.00s)");
  // Scripted output streams on its own thread, so a large amount doesn't hold up accepting
  // connections.
  std::thread([output = s.value("output", json::array())] { emitOutput(output); }).detach();
  if (!acceptor) {
    // Without a control port, the process ends only through quit, from the stop callback, a staged
    // exit or exitAfterMs.
    for (;;) std::this_thread::sleep_for(1h);
  }
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(*ioc);
    acceptor->accept(socket, ec);
    if (ec) continue;
    // One detached thread per connection; a failed accept is simply retried.
    std::thread(serveConnection, std::move(socket)).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* path = std::getenv("TARN_FAKE_CORE_SCENARIO");
  scenario = std::make_unique<Scenario>(path != nullptr ? path : "");
  // Exactly five arguments in the order "check|run -c <config> -D <directory>" are accepted;
  // anything else ends with a FATAL line and exit code 1.
  if (args.size() != 5 || (args[0] != "check" && args[0] != "run") || args[1] != "-c" || args[3] != "-D")
    fatal("usage: tarn-fake-core check|run -c <config> -D <directory>");
  std::error_code cd;
  // The directory becomes the working directory before the config is read, so a relative config
  // path resolves against it.
  std::filesystem::current_path(args[4], cd);
  if (cd) fatal("chdir " + args[4] + ": no such file or directory");
  initFetch();
  // Both modes are chosen only after the scenario, the working directory and initFetch are set up.
  return args[0] == "check" ? check(args[2]) : run(args[2]);
}
