/*
 * Starts the service binary in debug mode inside a fresh temporary root, with the service and the
 * fake core copied into one bin directory, and talks to it over loopback HTTP. ServiceRun's
 * constructor lays out the directories, writes the scenario the fake core reads, and calls start.
 * start blocks until the service writes its discovery record, then takes the port and token from
 * it. call, get and post add the bearer token and go through http, which opens a new connection
 * for each request. Call terminate before calling start again; terminate and the destructor both
 * end the process and join the threads that drain its output.
 */
#pragma once
// Runs the real `tarn-service debug` with a temporary ProgramData and the fake core copied beside
// it as tarn-core, and speaks HTTP to it.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarn/platform/files.h"
#include "tarn/platform/process.h"
#include "temp_dir.h"

namespace tarn::testing {

namespace fs = std::filesystem;

struct HttpResult {
  unsigned status = 0;
  // Assignment per name means a header sent twice keeps only the last value read.
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Set from the response's keep-alive flag, so it is true for an HTTP/1.1 answer carrying
  // Connection: close and for an HTTP/1.0 answer without keep-alive.
  bool closed = false;  // the server closed the connection after answering
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/status";
  std::string body;
  // Overriding these lets a test send a Host or Authorization that the service's guard should
  // reject.
  std::optional<std::string> host;           // default: 127.0.0.1:<port>
  std::optional<std::string> authorization;  // default: none
};

// One request on a fresh connection; throws boost::system::system_error when none comes back.
inline HttpResult http(std::uint16_t port, const HttpCall& call) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  // Uses IPv4 loopback only; a refused connection throws here before any request is built.
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  req.set(bhttp::field::host, call.host.value_or("127.0.0.1:" + std::to_string(port)));
  if (call.authorization) req.set(bhttp::field::authorization, *call.authorization);
  req.body() = call.body;
  // An empty POST still gets Content-Length: 0, so the server does not wait for a body; a bodiless
  // GET or HEAD sends no length header.
  if (!call.body.empty() || call.method == "POST") req.prepare_payload();
  bhttp::write(socket, req);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts Beast's default response body limit, so a large log answer is not refused by the client.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A HEAD answer carries the GET route's Content-Length but no body; without skip the read would
  // wait for bytes that never arrive.
  parser.skip(call.method == "HEAD");
  bhttp::read(socket, buffer, parser);
  auto& res = parser.get();
  HttpResult out;
  out.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  // Tests such as BodyLimits read this to see whether the server kept the connection open.
  out.closed = !res.keep_alive();
  return out;
}

inline std::string readText(const fs::path& p) { return tarn::platform::readFile(p); }

// A service in its own temporary world.
class ServiceRun {
 public:
  explicit ServiceRun(const std::string& scenario = "{}") {
    // Canonical form so the paths match the resolved cwd links that processesIn compares against.
    root_ = fs::canonical(tmp_.path);
    bin_ = root_ / "bin";
    data_ = root_ / "pd" / "Tarn";
    fs::create_directories(bin_);
    fs::create_directories(data_);
    fs::copy_file(TARN_SERVICE_EXE, bin_ / "tarn-service");
    fs::copy_file(TARN_FAKE_CORE, bin_ / "tarn-core");
    // The scenario is written before start, so the fake core finds it on its first launch.
    setScenario(scenario);
    start();
  }
  ~ServiceRun() {
    // Kills outright with no graceful shutdown, then waits to reap the child; after terminate,
    // process_ is null and this step is skipped.
    if (process_) {
      ::kill(static_cast<pid_t>(process_->pid()), SIGKILL);
      process_->wait();
    }
    // Each reader's loop ends when read returns 0, so the joins wait until its pipe reports end of
    // output.
    for (auto& t : readers_) t.join();
  }

  // Starts (again) and waits until the discovery file is there.
  void start() {
    // The watch is armed before the launch, so a discovery file written between the launch and the
    // first exists check still wakes the poll. IN_MOVED_TO catches an atomic rename and
    // IN_CLOSE_WRITE a direct write.
    int fd = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(fd, data_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    ::setenv("ProgramData", (root_ / "pd").c_str(), 1);
    ::setenv("TARN_CORE_STRAY_SCOPE", bin_.c_str(), 1);
    ::setenv("TARN_FAKE_CORE_SCENARIO", scenarioPath().c_str(), 1);
    // The environment set just above belongs to this test process and is inherited by the child;
    // ProgramData at root/pd makes the service's data directory root/pd/Tarn, which is data_.
    process_ = tarn::platform::Process::start(
        {bin_ / "tarn-service", {"debug"}, root_, tarn::platform::OutputMode::separate});
    // One thread per pipe appends stdout to out_ and stderr to err_, so the child is never blocked
    // on a full pipe.
    for (auto* text : {&out_, &err_}) {
      auto reader = text == &out_ ? process_->takeOutput() : process_->takeErrors();
      readers_.emplace_back([text, r = std::shared_ptr<tarn::platform::PipeReader>(std::move(reader))] {
        char buf[4096];
        while (std::size_t n = r->read(buf, sizeof buf)) text->append(buf, n);
      });
    }
    // Each poll waits only for the time left. Any other event in the directory wakes the loop,
    // which rechecks for the file and waits again, until 10 s have passed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(discovery())) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char buf[4096];
        // Drains the queued events so the next poll blocks instead of returning at once.
        [[maybe_unused]] auto n = ::read(fd, buf, sizeof buf);
      }
    }
    ::close(fd);
    // Includes the stderr gathered so far, which usually explains why the service failed to start.
    if (!fs::exists(discovery())) throw std::runtime_error("service did not start: " + err_);
    auto record = nlohmann::json::parse(readText(discovery()));
    // The record's shape is checked in DiscoveryFileAndDirectories: port, a 48-hex-digit token and
    // a version.
    port_ = record["port"].get<std::uint16_t>();
    token_ = record["token"].get<std::string>();
  }

  // SIGTERM, then the exit code.
  std::optional<std::uint32_t> terminate() {
    ::kill(static_cast<pid_t>(process_->pid()), SIGTERM);
    // Precondition: a process is running, because process_ is dereferenced without a check.
    auto code = process_->wait().code;
    // After the reset, the destructor skips the kill and pid() returns 0. Clearing readers_ lets a
    // later start add fresh threads without joining the old ones twice.
    process_.reset();
    for (auto& t : readers_) t.join();
    readers_.clear();
    return code;
  }

  HttpResult call(HttpCall c) {
    // Fills the token only when the call has none set, so call cannot send a request with no
    // Authorization header; tests use http directly for that.
    if (!c.authorization) c.authorization = "Bearer " + token_;
    return http(port_, c);
  }
  // Aggregate initialisation sets only the method and target, leaving the body empty and the host
  // at its default.
  HttpResult get(const std::string& target) { return call({"GET", target}); }
  HttpResult post(const std::string& target, const std::string& body = "") { return call({"POST", target, body}); }

  // The write is atomic, so the fake core never reads a half-written scenario; tests change it
  // mid-run to shape the next core launch.
  void setScenario(const std::string& s) { tarn::platform::writeFileAtomic(scenarioPath(), s); }

  fs::path scenarioPath() const { return root_ / "scenario.json"; }
  fs::path discovery() const { return data_ / "service.json"; }
  const fs::path& data() const { return data_; }
  fs::path coreDir() const { return data_ / "core"; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // 0 after terminate, when no process is held.
  long pid() const { return process_ ? process_->pid() : 0; }
  const std::string& errors() const { return err_; }

 private:
  TempDir tmp_;
  fs::path root_, bin_, data_;
  std::shared_ptr<tarn::platform::Process> process_;
  std::vector<std::thread> readers_;
  std::string out_, err_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Processes (not zombies) whose working directory is `dir`.
inline int processesIn(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code le;
    // A process that vanished or whose link cannot be read sets le and is skipped.
    if (fs::read_symlink(e.path() / "cwd", le) != dir || le) continue;
    try {
      auto stat = tarn::platform::readFile(e.path() / "stat");
      // A stat line reads "pid (comm) state …": the state letter sits two characters after the
      // last ')'. Searching from the end copes with a ')' inside the command name. A process that
      // exits before its stat is read throws, and it is not counted.
      if (stat[stat.rfind(')') + 2] != 'Z') ++n;
    } catch (...) {
    }
  }
  return n;
}

// A raw loopback connection, for what a well-behaved client would not send; -1 on failure.
inline int connectTo(std::uint16_t port) {
  // With SOCK_CLOEXEC, a service started later by the test does not inherit these raw connections.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string lastLine(const std::string& text) {
  auto nl = text.rfind('\n');
  // Returns the text after the last newline: "a\nb" gives "b", text without a newline comes back
  // whole, and a trailing newline gives "".
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace tarn::testing
