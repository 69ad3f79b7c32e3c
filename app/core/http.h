#pragma once
// One HTTP exchange of the app: a fresh client per call, hard deadlines per phase, the
// app's TLS trust, and the whole answer body in memory (bounded).
#include <QByteArray>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn {

// Hard deadlines of the phases of one exchange. Each one aborts the exchange when it
// passes, however much data is still trickling in.
struct HttpTimeouts {
  std::chrono::milliseconds connect;  // from the start of the connection attempt until the request is out
  std::chrono::milliseconds open;     // from the call until the request is out (name lookup included)
  std::chrono::milliseconds head;     // from the request being out until the answer head
  std::chrono::milliseconds body;     // from the answer head until the last byte
  std::optional<std::chrono::milliseconds> total = std::nullopt;  // a cap on the whole exchange
};

// Answers larger than this are refused rather than held in memory.
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// Supplies the client of one call; the call owns it and closes it when it ends.
using ClientFactory = std::function<std::unique_ptr<QNetworkAccessManager>()>;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  HttpHeaders headers;
  std::optional<QByteArray> body;
};

struct HttpAnswer {
  int status = 0;
  HttpHeaders headers;  // names as sent
  std::string body;     // raw bytes, not yet checked as UTF-8

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// The exchange did not produce an answer: no connection, TLS refused, a deadline passed,
// or an answer over kMaxAnswerBytes (`tooLarge`).
class HttpFailure : public std::runtime_error {
 public:
  HttpFailure(std::string what, bool tooLarge = false) : std::runtime_error(std::move(what)), tooLarge(tooLarge) {}
  bool tooLarge;
};

// The TLS trust of every app HTTPS call: the system's authorities, plus the PEM file
// `extraCaFile` when it is not empty (tests and the demo; empty in the product).
QSslConfiguration tlsConfiguration(const std::string& extraCaFile);

// Sends the request on a client from `factory` (a new QNetworkAccessManager when empty)
// and gives the answer of any status; throws HttpFailure when there is none. The client
// is closed when the call ends, in every case.
QCoro::Task<HttpAnswer> httpExchange(HttpRequest request, HttpTimeouts timeouts, std::string extraCaFile,
                                     ClientFactory factory = {});

}  // namespace tarn
