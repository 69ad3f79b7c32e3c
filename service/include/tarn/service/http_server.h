#pragma once
// A small HTTP/1.1 server on Boost.Beast: exact method-and-path routing, a guard that runs
// before any body is read, per-route body limits that cut rather than fail, a header-read time
// limit and a graceful shutdown with a deadline.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn::service {

struct HttpRequest {
  std::string method;
  std::string path;           // the target without its query
  std::string host;           // the Host header; empty when missing
  std::size_t hostCount = 0;  // how many Host headers came
  std::string authorization;  // the first Authorization header; empty when missing
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A plain-text answer as the routing and the guard write it: text, newline, nosniff.
HttpResponse textResponse(unsigned status, std::string_view text);

struct HttpRoute {
  std::string method;  // a GET route also answers HEAD, without a body
  std::string path;
  // Bytes of the body read before the handler; anything beyond is not read (and the connection
  // is then closed after the answer). Zero: the body is not read at all.
  std::size_t bodyLimit = 0;
  // Runs on a thread of its own, because it may wait (for a process, say).
  bool blocking = false;
  // `bodyRead` is false when the connection failed while the body was read.
  std::function<HttpResponse(const HttpRequest&, std::string body, bool bodyRead)> handler;
};

struct HttpServerOptions {
  // Reading a request's header: from the connection's start for the first request, from its
  // first bytes for later ones. A keep-alive connection may idle between requests.
  std::chrono::milliseconds headerTimeout{5000};
  std::size_t headerLimit = 1 << 20;
  unsigned threads = 2;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on the address with a port chosen by the system and returns that port; throws
  // boost::system::system_error.
  std::uint16_t listen(const std::string& address);
  // Starts the threads and accepting. `guard` runs for every request that matched a route,
  // before its body is read; an answer from it is sent instead of the route's.
  void start(std::vector<HttpRoute> routes, std::function<std::optional<HttpResponse>(const HttpRequest&)> guard);
  // No new connections, idle connections closed, running requests may finish; after `deadline`
  // everything still open is closed. Returns once the threads have ended.
  void shutdown(std::chrono::milliseconds deadline);
  // The first error that ended accepting, if any.
  std::optional<std::string> error() const;
  // Called (on a server thread) when accepting failed for good.
  void onFatal(std::function<void()> callback);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarn::service
