/*
 * Serves HTTP/1.1 with Boost.Beast over a fixed set of single-threaded io_contexts, one thread
 * each. State is shared by the server object, the accept loop and every session; it holds the
 * routes, the guard, a registry of live sessions and the first fatal error. Accepted sockets go
 * round-robin to the io_contexts. Each Session reads a header under a time limit, routes it,
 * applies the guard, reads the body up to the route's limit in 64 KiB steps and writes the answer,
 * keeping the connection only when the whole request was read. Blocking routes run on a detached
 * thread whose answer is posted back. shutdown closes the acceptor and idle sessions, waits for
 * the rest until a deadline, then closes what remains and stops the threads.
 */
#include "tarn/service/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace tarn::service {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// How long connections closed at the deadline get to go before the threads stop.
constexpr std::chrono::milliseconds forceCloseGrace{200};
// What the first read of a keep-alive connection's next request asks for.
constexpr std::size_t firstReadBytes = 4096;
// How long accepting pauses when the system is out of descriptors or memory.
constexpr std::chrono::milliseconds acceptRetryDelay{100};

// Plain-text answer marked nosniff; the body gets a trailing newline.
HttpResponse textResponse(unsigned status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(text) + "\n";
  return r;
}

namespace {
class Session;
}

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  HttpServerOptions options;
  std::vector<HttpRoute> routes;
  std::function<std::optional<HttpResponse>(const HttpRequest&)> guard;

  std::mutex mu;
  std::condition_variable cv;
  // Weak pointers, so the registry never keeps a session alive; each Session erases its own id
  // when destroyed.
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;
  std::uint64_t nextId = 0;
  // Set by shutdown; sessions read it before each new request and when deciding keep-alive.
  std::atomic<bool> shuttingDown{false};
  // Holds the first fatal error only; later ones do not overwrite it.
  std::optional<std::string> error;
  std::function<void()> fatal;
  std::vector<std::thread> threads;
  // started and stopped make shutdown run once, and only after start.
  bool started = false;
  bool stopped = false;

  // One single-threaded io_context per thread: connections are spread over them and never hop
  // between threads. Destroyed first (declared last), while the registry above still exists
  // for the sessions that abandoned handlers hold.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  // Round-robin counter for accept, touched only from iocs[0].
  std::size_t nextIoc = 0;
  std::optional<tcp::acceptor> acceptor;  // on iocs[0]
  std::optional<net::steady_timer> retryTimer;
  // Keep each io_context's run from returning while it has no work; cleared in shutdown.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;

  void accept();
  bool isShuttingDown() const { return shuttingDown.load(std::memory_order_relaxed); }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::State* server) : stream_(std::move(socket)), server_(server) {}
  // Unregisters and wakes shutdown, which waits for the registry to empty.
  ~Session() {
    std::lock_guard lock(server_->mu);
    server_->sessions.erase(id_);
    server_->cv.notify_all();
  }

  void begin(std::uint64_t id) {
    id_ = id;
    readHeader();
  }

  // Runs on the session's io thread.
  void onShutdown() {
    // A session busy with a request finishes it; readHeader then sees the shutdown flag and
    // closes.
    if (idle_) close();
  }
  void close() {
    beast::error_code ec;
    // Half-closes first so the peer sees the end of the answer before the socket goes.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }
  net::any_io_executor executor() { return stream_.get_executor(); }

 private:
  void readHeader() {
    idle_ = true;
    if (server_->isShuttingDown()) return close();
    // Only when nothing is buffered after an earlier request; bytes of a pipelined request already
    // in buffer_ are parsed straight away.
    if (served_ > 0 && buffer_.size() == 0) {
      // Between keep-alive requests there is no limit; the header's 5 seconds start with the
      // next request's first bytes.
      stream_.expires_never();
      stream_.async_read_some(buffer_.prepare(firstReadBytes), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (ec) return self->close();
        self->buffer_.commit(n);
        self->readHeaderNow();
      });
      return;
    }
    readHeaderNow();
  }

  void readHeaderNow() {
    // A fresh parser for each request, since a Beast parser handles one message.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options.headerLimit));
    // Each route cuts its own body. (An empty limit is misread by this Beast version, so the
    // largest value stands for none.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(server_->options.headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    idle_ = false;
    ++served_;
    if (ec == http::error::need_buffer) ec = {};  // the header is complete; the body waits for a buffer
    if (ec) {
      // Oversized headers get 431, and the connection closes after it.
      if (ec == http::error::header_limit) return respond(textResponse(431, "Request Header Fields Too Large"), false);
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
          ec == net::error::connection_reset || ec == net::error::eof)
        return close();
      // Other errors close silently when no byte arrived; once bytes came, the client gets 400.
      if (buffer_.size() == 0 && !parser_->got_some()) return close();
      return respond(textResponse(400, "Bad Request"), false);
    }
    stream_.expires_never();  // after the header there is no time limit
    auto& msg = parser_->get();
    request_ = HttpRequest{};
    request_.method = std::string(msg.method_string());
    std::string_view target(msg.target().data(), msg.target().size());
    // The query is dropped: "/status?x=1" routes as "/status".
    request_.path = std::string(target.substr(0, target.find('?')));
    // Host headers are counted and only the first is kept, so the guard can refuse repeated ones.
    for (const auto& field : msg) {
      if (field.name() == http::field::host) {
        if (request_.hostCount++ == 0) request_.host = std::string(field.value());
      }
    }
    if (auto it = msg.find(http::field::authorization); it != msg.end()) request_.authorization = std::string(it->value());
    head_ = msg.method() == http::verb::head;
    keepAlive_ = msg.keep_alive();

    route_ = nullptr;
    std::string allow;
    for (const auto& r : server_->routes) {
      if (r.path != request_.path) continue;
      if (!allow.empty()) allow += ", ";
      // Allow lists every method registered for the path, with HEAD added to GET: "GET, HEAD" for
      // /status.
      allow += r.method == "GET" ? "GET, HEAD" : r.method;
      // HEAD is served by the GET route; the body is left out when writing.
      if (r.method == request_.method || (head_ && r.method == "GET")) route_ = &r;
    }
    if (route_ == nullptr) {
      // Routing comes before the guard, so 404 and 405 go out without checking host or token.
      if (allow.empty()) return respond(textResponse(404, "404 page not found"));
      auto r = textResponse(405, "Method Not Allowed");
      r.headers.emplace_back("Allow", allow);
      return respond(std::move(r));
    }
    if (server_->guard) {
      if (auto refusal = server_->guard(request_)) return respond(std::move(*refusal));
    }
    body_.clear();
    // With bodyLimit 0 the body is never read; if one was sent, the parser is not done, so respond
    // drops the connection.
    if (route_->bodyLimit == 0 || parser_->is_done()) return dispatch(true);
    readBody();
  }

  void readBody() {
    if (chunk_.empty()) chunk_.resize(64 * 1024);
    // Asks for no more than the limit still allows: a limit of 100000 with 70000 read gives
    // min(65536, 30000) = 30000.
    requested_ = std::min(chunk_.size(), route_->bodyLimit - body_.size());
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = requested_;
    http::async_read_some(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onBody, shared_from_this()));
  }

  void onBody(beast::error_code ec, std::size_t) {
    if (ec == http::error::need_buffer) ec = {};
    // body().size is the space left unfilled, so the difference is the number of bytes just read.
    body_.append(chunk_.data(), requested_ - parser_->get().body().size);
    if (ec) {
      // A failed body read ends the connection; the handler learns of it through bodyRead false.
      keepAlive_ = false;
      return dispatch(false);
    }
    // At the limit, what was read is dispatched without the rest, and the unfinished parser keeps
    // the connection from being reused.
    if (parser_->is_done() || body_.size() >= route_->bodyLimit) return dispatch(true);
    readBody();
  }

  void dispatch(bool bodyRead) {
    // Non-blocking handlers run on the io thread itself.
    if (!route_->blocking) return respond(route_->handler(request_, std::move(body_), bodyRead));
    // Waits (for the core, say) happen on a thread of their own; the answer returns to the io thread.
    std::thread([self = shared_from_this(), keep = server_->shared_from_this(), route = route_, request = request_,
                 body = std::move(body_), bodyRead]() mutable {
      auto response = route->handler(request, std::move(body), bodyRead);
      net::post(self->executor(), [self, response = std::move(response)]() mutable { self->respond(std::move(response)); });
      // The session goes before the server state it points into.
      self.reset();
      keep.reset();
    }).detach();
  }

  void respond(HttpResponse r, bool reusable = true) {
    // The status is used as given; 11 means HTTP/1.1.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    for (auto& [name, value] : r.headers) res->set(name, value);
    res->body() = std::move(r.body);
    // A body left unread leaves no request boundary to continue from.
    bool keep = reusable && keepAlive_ && parser_ && parser_->is_done() && !server_->isShuttingDown();
    res->keep_alive(keep);
    res->prepare_payload();
    // HEAD gets the header, with the Content-Length that prepare_payload set for the body, but not
    // the body itself.
    if (head_) {
      // The serializer and the response stay alive in the handler until the write ends.
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
      http::async_write_header(stream_, *sr, [self = shared_from_this(), res, sr, keep](beast::error_code ec, std::size_t) {
        self->afterWrite(ec, keep);
      });
    } else {
      http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
        self->afterWrite(ec, keep);
      });
    }
  }

  void afterWrite(beast::error_code ec, bool keep) {
    // Otherwise the next request on the same connection is read.
    if (ec || !keep) return close();
    readHeader();
  }

  beast::tcp_stream stream_;
  HttpServer::State* server_;
  std::uint64_t id_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  HttpRequest request_;
  const HttpRoute* route_ = nullptr;
  std::string body_;
  std::vector<char> chunk_;
  std::size_t requested_ = 0;
  bool head_ = false;
  bool keepAlive_ = false;
  bool idle_ = false;
  std::uint64_t served_ = 0;
};

// Accept errors that may pass: the loop waits acceptRetryDelay and accepts again.
bool transientAcceptError(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::try_again;
}

}  // namespace

void HttpServer::State::accept() {
  // The next connection's socket goes to the next io_context in turn: with three, connections land
  // on 0, 1, 2, 0 and so on.
  auto& target = *iocs[nextIoc++ % iocs.size()];
  acceptor->async_accept(target, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    // The acceptor was closed by shutdown, so the loop ends here.
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      if (transientAcceptError(ec)) {
        self->retryTimer->expires_after(acceptRetryDelay);
        self->retryTimer->async_wait([self](beast::error_code e) {
          if (!e) self->accept();
        });
        return;
      }
      std::function<void()> fatal;
      {
        std::lock_guard lock(self->mu);
        // Only the first fatal error is kept, and the callback is called outside the lock.
        if (!self->error) self->error = "accept: " + ec.message();
        fatal = self->fatal;
      }
      if (fatal) fatal();
      return;
    }
    auto session = std::make_shared<Session>(std::move(socket), self.get());
    std::uint64_t id;
    {
      std::lock_guard lock(self->mu);
      id = ++self->nextId;
      self->sessions[id] = session;
    }
    // The session begins on its own io thread, where all its later handlers run.
    net::post(session->executor(), [session, id] { session->begin(id); });
    // Accepts the next connection without waiting for this one.
    self->accept();
  });
}

HttpServer::HttpServer(HttpServerOptions options) : state_(std::make_shared<State>()) {
  state_->options = options;
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i)
    state_->iocs.push_back(std::make_unique<net::io_context>(1));
  state_->acceptor.emplace(*state_->iocs[0]);
  state_->retryTimer.emplace(*state_->iocs[0]);
}

// Destruction gives open connections no deadline, only forceCloseGrace to close.
HttpServer::~HttpServer() { shutdown(std::chrono::milliseconds(0)); }

std::uint16_t HttpServer::listen(const std::string& address) {
  // Port 0 lets the system choose; the chosen port is returned.
  tcp::endpoint endpoint(net::ip::make_address(address), 0);
  auto& a = *state_->acceptor;
  a.open(endpoint.protocol());
  a.bind(endpoint);
  a.listen(net::socket_base::max_listen_connections);
  return a.local_endpoint().port();
}

// Routes and guard are stored before any thread runs, since sessions read them without a lock.
void HttpServer::start(std::vector<HttpRoute> routes,
                       std::function<std::optional<HttpResponse>(const HttpRequest&)> guard) {
  state_->routes = std::move(routes);
  state_->guard = std::move(guard);
  state_->started = true;
  // The work guards go in before run, so no thread returns early for lack of work.
  for (auto& ioc : state_->iocs) state_->work.push_back(net::make_work_guard(*ioc));
  // The first accept runs on iocs[0], the acceptor's context.
  net::post(*state_->iocs[0], [s = state_] { s->accept(); });
  for (auto& ioc : state_->iocs) state_->threads.emplace_back([ioc = ioc.get()] { ioc->run(); });
}

void HttpServer::onFatal(std::function<void()> callback) {
  std::lock_guard lock(state_->mu);
  state_->fatal = std::move(callback);
}

std::optional<std::string> HttpServer::error() const {
  std::lock_guard lock(state_->mu);
  return state_->error;
}

void HttpServer::shutdown(std::chrono::milliseconds deadline) {
  auto s = state_;
  // Does nothing before start, and a second call returns at once.
  if (!s->started || s->stopped) return;
  s->stopped = true;
  std::vector<std::shared_ptr<Session>> open;
  auto collect = [&] {
    open.clear();
    std::lock_guard lock(s->mu);
    for (auto& [id, weak] : s->sessions)
      if (auto session = weak.lock()) open.push_back(std::move(session));
  };
  s->shuttingDown = true;
  // Closing on iocs[0] cancels the pending accept and any retry wait with operation_aborted.
  net::post(*s->iocs[0], [s] {
    beast::error_code ec;
    s->acceptor->close(ec);
    s->retryTimer->cancel();
  });
  collect();
  // Idle sessions close now; busy ones finish their current answer first.
  for (auto& session : open) net::post(session->executor(), [session] { session->onShutdown(); });
  open.clear();
  {
    std::unique_lock lock(s->mu);
    // Gives every session up to the deadline to end; each destructor notifies cv.
    s->cv.wait_for(lock, deadline, [&] { return s->sessions.empty(); });
  }
  // Past the deadline: whatever still runs loses its connection.
  collect();
  std::size_t closed = 0;
  const std::size_t toClose = open.size();
  for (auto& session : open) {
    // Closes each remaining session on its own thread and counts it under mu for the wait below.
    net::post(session->executor(), [session, s, &closed] {
      session->close();
      std::lock_guard lock(s->mu);
      ++closed;
      s->cv.notify_all();
    });
  }
  open.clear();
  {
    std::unique_lock lock(s->mu);
    // Allows at most forceCloseGrace for those closes to run.
    s->cv.wait_for(lock, forceCloseGrace, [&] { return closed == toClose; });
  }
  s->work.clear();
  // Stopping every io_context lets run return even with handlers pending; the threads are then
  // joined.
  for (auto& ioc : s->iocs) ioc->stop();
  for (auto& t : s->threads) t.join();
  s->threads.clear();
}

}  // namespace tarn::service
