#include "core/http.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QTimer>
#include <QtDebug>
#include <qcoro/qcorosignal.h>

namespace tarn {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Failures below the HTTP layer (connection, TLS, proxy, broken protocol): there is no
// usable answer even when a status line arrived before the connection broke. Qt also
// reports some answer statuses as errors of these ranges (400 and 418 as an invalid
// operation, 407 as proxy authentication); those are answers like any other.
bool transportError(QNetworkReply::NetworkError e) {
  switch (e) {
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolFailure:
      return true;
    case QNetworkReply::ProxyAuthenticationRequiredError:
      return false;
    default: {
      int code = static_cast<int>(e);
      return code >= 1 && code <= 199;
    }
  }
}

// What one exchange has seen so far; shared by the signal handlers of the reply.
struct Progress {
  std::string body;
  std::optional<std::string> abortedFor;
  bool tooLarge = false;
  bool headSeen = false;
  const char* phase = "opening timed out";  // what the phase timer reports when it fires
};

}  // namespace

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (sameName(key, name)) return value;
  return std::nullopt;
}

QSslConfiguration tlsConfiguration(const std::string& extraCaFile) {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  if (extraCaFile.empty()) return config;
  // Reading the system's roots takes most of a second, so it happens once per run.
  static const QList<QSslCertificate> systemRoots = QSslConfiguration::systemCaCertificates();
  auto authorities = systemRoots;
  QFile file(QString::fromStdString(extraCaFile));
  if (file.open(QIODevice::ReadOnly)) {
    const auto extra = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (extra.isEmpty()) qWarning() << "no certificate in" << file.fileName();
    authorities += extra;
  } else {
    qWarning() << "cannot read" << file.fileName() << file.errorString();
  }
  // Setting the list explicitly also turns off on-demand loading of the system roots,
  // which is why they are part of the list.
  config.setCaCertificates(authorities);
  return config;
}

QCoro::Task<HttpAnswer> httpExchange(HttpRequest request, HttpTimeouts timeouts, std::string extraCaFile,
                                     ClientFactory factory) {
  std::unique_ptr<QNetworkAccessManager> owned = factory ? factory() : std::make_unique<QNetworkAccessManager>();
  // Deleted later rather than here: this coroutine resumes inside the reply's own signal.
  struct Closer {
    QNetworkAccessManager* client;
    QNetworkReply* reply = nullptr;
    ~Closer() {
      if (reply && reply->isRunning()) reply->abort();
      client->deleteLater();
    }
  } closer{owned.release()};
  QNetworkAccessManager* client = closer.client;

  QNetworkRequest req(request.url);
  for (const auto& [name, value] : request.headers)
    req.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  if (request.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
    req.setSslConfiguration(tlsConfiguration(extraCaFile));
  // HTTP/1.1 only: the phase deadlines below follow its connect / send / head / body steps.
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

  QNetworkReply* reply = request.body ? client->sendCustomRequest(req, request.method, *request.body)
                                      : client->sendCustomRequest(req, request.method);
  closer.reply = reply;

  auto progress = std::make_shared<Progress>();
  auto abortFor = [reply, progress](const char* why) {
    if (progress->abortedFor || reply->isFinished()) return;
    progress->abortedFor = why;
    reply->abort();
  };

  // One timer per deadline; the phase timer is re-armed as the exchange moves on.
  auto* phase = new QTimer(client);
  phase->setSingleShot(true);
  auto* connecting = new QTimer(client);
  connecting->setSingleShot(true);
  QObject::connect(phase, &QTimer::timeout, reply, [abortFor, progress] { abortFor(progress->phase); });
  QObject::connect(connecting, &QTimer::timeout, reply, [abortFor] { abortFor("connecting timed out"); });
  phase->start(timeouts.open);
  if (timeouts.total) {
    auto* total = new QTimer(client);
    total->setSingleShot(true);
    QObject::connect(total, &QTimer::timeout, reply, [abortFor] { abortFor("exchange timed out"); });
    total->start(*timeouts.total);
  }

  QObject::connect(reply, &QNetworkReply::socketStartedConnecting, connecting,
                   [connecting, timeouts] { connecting->start(timeouts.connect); });
  QObject::connect(reply, &QNetworkReply::requestSent, phase, [phase, connecting, progress, timeouts] {
    connecting->stop();
    progress->headSeen = false;  // a followed redirect sends a new request
    progress->phase = "waiting for the answer timed out";
    phase->start(timeouts.head);
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, phase, [phase, connecting, progress, timeouts] {
    if (progress->headSeen) return;
    progress->headSeen = true;
    connecting->stop();
    progress->phase = "reading the answer timed out";
    phase->start(timeouts.body);
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, progress, abortFor] {
    QByteArray chunk = reply->readAll();
    if (progress->body.size() + static_cast<std::size_t>(chunk.size()) > kMaxAnswerBytes) {
      progress->tooLarge = true;
      abortFor("answer too large");
      return;
    }
    progress->body.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
  });

  if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
  phase->stop();
  connecting->stop();

  if (progress->abortedFor) throw HttpFailure(*progress->abortedFor, progress->tooLarge);
  QByteArray rest = reply->readAll();
  if (progress->body.size() + static_cast<std::size_t>(rest.size()) > kMaxAnswerBytes)
    throw HttpFailure("answer too large", true);
  progress->body.append(rest.constData(), static_cast<std::size_t>(rest.size()));

  QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid() || transportError(reply->error())) throw HttpFailure(reply->errorString().toStdString());

  HttpAnswer answer;
  answer.status = status.toInt();
  for (const auto& [name, value] : reply->rawHeaderPairs()) answer.headers.emplace_back(name.toStdString(), value.toStdString());
  answer.body = std::move(progress->body);
  co_return answer;
}

}  // namespace tarn
