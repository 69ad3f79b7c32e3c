// tarn-fake-backend: serves the vendor backend's endpoints over HTTPS on loopback for
// tests and the demo. See README.md for the command line and the scenario format.
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "server.h"
#include "tarn/platform/env.h"
#include "tarn/platform/files.h"
#include "test_authority.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace tarn::testing;

namespace {

// Command-line settings filled by parse: caOut is required, port 0 lets the system pick a free
// port, and each entry of hosts becomes an extra name in the server certificate.
struct Options {
  std::string caOut;
  std::optional<std::string> scenario;
  std::optional<std::string> portFile;
  unsigned short port = 0;
  std::vector<std::string> hosts;
  bool exitOnStdinEof = false;
};

// Prints the problem and the usage text, then exits with status 2, so a bad command line ends the
// process before anything is written or bound.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "tarn-fake-backend: " << problem << "\n"
            << "usage: tarn-fake-backend --ca-out FILE [--scenario FILE] [--port N] [--port-file FILE]\n"
            << "                         [--host NAME]... [--exit-on-stdin-eof]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the following argument as this option's value and moves i past it, so "--port 8443"
    // consumes both words; when the option is the last argument, usage ends the process instead.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--ca-out") {
      o.caOut = value();
    } else if (arg == "--scenario") {
      o.scenario = value();
    } else if (arg == "--port-file") {
      o.portFile = value();
    } else if (arg == "--port") {
      // atoi reads text without a leading number as 0, the same as "--port 0"; only the range 0 to
      // 65535 is checked here.
      int port = std::atoi(value().c_str());
      if (port < 0 || port > 65535) usage("bad port");
      o.port = static_cast<unsigned short>(port);
    } else if (arg == "--host") {
      o.hosts.push_back(value());
    } else if (arg == "--exit-on-stdin-eof") {
      o.exitOnStdinEof = true;
    } else {
      usage("unknown argument " + arg);
    }
  }
  if (o.caOut.empty()) usage("--ca-out is required");
  // The environment variable is looked at only when --scenario was not given on the command line.
  if (!o.scenario) o.scenario = tarn::platform::getEnv("TARN_FAKE_BACKEND_SCENARIO");
  return o;
}

// Lowercases ASCII letters only; every other byte, including UTF-8 sequences, passes through
// unchanged.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Splits the target at the first '?': "/sub/abc?x=1" gives path "/sub/abc" and query "x=1", and a
// target without '?' gives an empty query. Header names are lowercased so Request::header and the
// request log compare them in one case; repeated headers stay as separate pairs.
Request toRequest(const http::request<http::string_body>& in) {
  Request r;
  r.method = std::string(in.method_string());
  std::string target(in.target());
  auto q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  for (const auto& field : in) r.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
  r.body = in.body();
  return r;
}

void pause(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Writes one Answer with its scripted faults. The head is serialized alone with Content-Length set
// to the full body size, then the body goes out as raw bytes so it can be delayed, trickled or
// cut. A cut leaves connection_aborted in ec, which tells serveConnection to drop the socket
// without a TLS close.
template <typename Stream>
void send(Stream& stream, const Answer& a, unsigned version, bool keepAlive, beast::error_code& ec) {
  pause(a.delayHeadMs);
  http::response<http::empty_body> head{static_cast<http::status>(a.status), version};
  for (const auto& [name, value] : a.headers) head.insert(name, value);
  head.content_length(a.body.size());
  head.keep_alive(keepAlive);
  http::response_serializer<http::empty_body> sr{head};
  http::write_header(stream, sr, ec);
  if (ec) return;
  pause(a.delayBodyMs);
  if (a.cutAfterBytes >= 0) {
    // Promise the whole body, send part of it, and hang up.
    auto n = std::min(a.body.size(), static_cast<std::size_t>(a.cutAfterBytes));
    asio::write(stream, asio::buffer(a.body.data(), n), ec);
    if (!ec) ec = asio::error::connection_aborted;
  } else if (a.trickleMs > 0) {
    for (std::size_t i = 0; i < a.body.size() && !ec; ++i) {
      asio::write(stream, asio::buffer(a.body.data() + i, 1), ec);
      pause(a.trickleMs);
    }
  } else if (!a.body.empty()) {
    asio::write(stream, asio::buffer(a.body), ec);
  }
}

// One instance serves all connection threads: ScenarioFile and RequestLog lock internally, and
// origin is set before the first connection is accepted.
struct Shared {
  ScenarioFile scenario;
  RequestLog log;
  std::string origin;
};

// Runs on its own thread per connection: the TLS handshake, then request after request until an
// error or a request without keep-alive.
void serveConnection(tcp::socket socket, ssl::context& tls, Shared& shared) {
  beast::error_code ec;
  ssl::stream<tcp::socket> stream(std::move(socket), tls);
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser is needed for each request because a beast parser handles one message; the
    // buffer outside the loop keeps bytes already read for the next request.
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    const auto& in = parser.get();
    Request request = toRequest(in);
    std::string problem;
    // Asked again for every request, so a rewritten scenario file applies from the next request;
    // after a problem is printed, the previous good scenario is still used.
    auto scenario = shared.scenario.current(problem);
    if (!problem.empty()) std::cerr << "tarn-fake-backend: " << problem << "\n";
    // The backend's own /__ endpoints stay out of the log, so tests that read or clear it don't
    // find their own requests.
    if (!request.path.starts_with("/__")) shared.log.add(request);
    // context refers into the document that the local shared_ptr keeps alive, even if another
    // thread loads a newer scenario meanwhile.
    Context context{*scenario, shared.origin, shared.log};
    Answer answer = dispatch(request, context);
    send(stream, answer, in.version(), in.keep_alive(), ec);
    if (ec == asio::error::connection_aborted) {
      // Closing the TCP socket directly skips the TLS shutdown, so the client sees the connection
      // end in the middle of the promised body.
      stream.next_layer().close(ec);
      return;
    }
    if (ec || !in.keep_alive()) break;
  }
  stream.shutdown(ec);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options options = parse(argc, argv);

  TestAuthority authority = makeTestAuthority(options.hosts);
  ssl::context tls(ssl::context::tls_server);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  tls.use_certificate_chain(asio::buffer(authority.serverCertPem + authority.caPem));
  tls.use_private_key(asio::buffer(authority.serverKeyPem), ssl::context::pem);
  // The CA file is written before the port file, so a test that waits for the port file finds the
  // CA ready to trust.
  tarn::platform::writeFileAtomic(options.caOut, authority.caPem);

  asio::io_context io;
  // The acceptor opens, binds and listens here on loopback only; with port 0 the system chooses
  // the port, which local_endpoint reports on the next line.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port));
  unsigned short port = acceptor.local_endpoint().port();
  Shared shared{ScenarioFile(options.scenario ? std::optional<std::filesystem::path>(*options.scenario) : std::nullopt),
                {},
                "https://localhost:" + std::to_string(port)};
  // Written only after the acceptor is listening, so any reader of the port file can connect at
  // once.
  if (options.portFile) tarn::platform::writeFileAtomic(*options.portFile, std::to_string(port) + "\n");
  std::cout << "listening on port " << port << std::endl;

  if (options.exitOnStdinEof) {
    // The test that started us is gone when its end of the pipe closes.
    std::thread([] {
      char c;
      while (std::cin.get(c)) {
      }
      // _Exit skips static destructors and exit handlers while detached connection threads may
      // still be using tls and shared.
      std::_Exit(0);
    }).detach();
  }

  for (;;) {
    beast::error_code ec;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    // One detached thread per connection; tls and shared outlive every thread because main never
    // returns. A failed accept is simply retried.
    std::thread(serveConnection, std::move(socket), std::ref(tls), std::ref(shared)).detach();
  }
}
