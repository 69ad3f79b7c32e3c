/*
 * Talks to a local service over its loopback HTTP API, using the port and bearer token that _load
 * reads from a JSON discovery file. Each public request goes through _call and is reduced to an
 * optional, a bool or a string. status, stop, log and update turn any std::exception into an empty
 * result, while start lets transport failures reach its caller. port and token are shared by all
 * calls and are cleared together when a load fails. ensure runs the platform's start command once,
 * then polls _answers, which rereads the file before each status check.
 */
#include "core/win_service.h"

#include <QProcess>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotimer.h>

#include "core/http.h"
#include "core/json.h"
#include "tarn/platform/files.h"
#include "tarn/platform/paths.h"
#include "tarn/platform/service_control.h"

namespace tarn {
namespace {

// Decodes a JSON object body; nullopt when it is anything else.
std::optional<Json> objectBody(const QByteArray& body) {
  // Parse errors and non-object JSON both give nullopt. For example, the body "[1]" parses but
  // fails the object check.
  try {
    Json j = Json::parse(body.begin(), body.end());
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Runs the service manager's start command without a window and waits for it; its outcome is
// ignored, the caller checks by asking the service.
QCoro::Task<> runServiceStart() {
  // The first element is the program and the rest are its arguments, so the command must have at
  // least one element.
  auto command = platform::serviceStartCommand();
  QProcess process;
  QStringList args;
  for (std::size_t i = 1; i < command.size(); ++i) args << QString::fromStdString(command[i]);
  process.setProgram(QString::fromStdString(command.front()));
  process.setArguments(args);
  // Both streams go to the null device, so nothing accumulates for output this code never reads.
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  process.start();
  auto waiter = qCoro(process);  // named: GCC 12 mishandles temporaries inside co_await
  bool started = co_await waiter.waitForStarted();
  // If the program never launches, this returns at once, and ensure's polling decides the outcome.
  if (started) co_await waiter.waitForFinished();
}

}  // namespace

WinService::WinService(std::filesystem::path infoFile, ServiceTimings timings)
    : infoFile(std::move(infoFile)), timings_(timings) {}

std::filesystem::path WinService::defaultInfoFile() { return platform::serviceDataDir() / "service.json"; }

QCoro::Task<bool> WinService::_load() {
  try {
    // Any exception from reading or from field extraction ends in the clearing below.
    auto info = objectBody(QByteArray::fromStdString(platform::readFile(infoFile)));
    if (info) {
      auto p = info->find("port");
      auto t = info->find("token");
      // The port must be a JSON integer, so a string port such as "8080" fails the load.
      if (p != info->end() && p->is_number_integer() && t != info->end() && t->is_string()) {
        port = p->get<int>();
        token = QString::fromStdString(t->get<std::string>());
        co_return true;
      }
    }
  } catch (const std::exception&) {
  }
  // Every failure path reaches here, so a port from an earlier successful load is not kept after a
  // failed one.
  port.reset();
  token.reset();
  co_return false;
}

QCoro::Task<WinService::Answer> WinService::_call(QByteArray method, QString path, std::optional<QByteArray> body,
                                                  std::optional<std::chrono::milliseconds> timeout) {
  // The file is read only while no port is cached. Later calls reuse the cached values until _load
  // runs again.
  if (!port) {
    const bool loaded = co_await _load();
    (void)loaded;  // a failed load leaves port unset, checked next
  }
  if (!port || !token) throw HttpFailure("service not running");
  HttpRequest request;
  request.method = std::move(method);
  request.url = QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(*port).arg(path));
  request.headers.emplace_back("authorization", "Bearer " + token->toStdString());
  request.body = std::move(body);
  const auto wait = timeout.value_or(timings_.defaultTimeout);
  // The per-call timeout bounds opening and waiting for headers, while the body keeps the default.
  // For example, update waits up to 60000 ms for headers but 10000 ms for the body.
  HttpTimeouts timeouts{.connect = timings_.connectTimeout, .open = wait, .head = wait, .body = timings_.defaultTimeout};
  auto answer = co_await httpExchange(std::move(request), timeouts, std::string());
  co_return Answer{answer.status, QByteArray::fromStdString(answer.body)};
}

QCoro::Task<std::optional<QString>> WinService::status() {
  try {
    QByteArray method("GET");
  QString path("/status");
  auto answer = co_await _call(std::move(method), std::move(path), std::nullopt, timings_.statusTimeout);
    // A non-200 reply, a non-object body or a missing or non-string state all give the same
    // nullopt as a transport failure.
    if (answer.status != 200) co_return std::nullopt;
    auto body = objectBody(answer.body);
    if (!body) co_return std::nullopt;
    auto state = body->find("state");
    if (state == body->end() || !state->is_string()) co_return std::nullopt;
    co_return QString::fromStdString(state->get<std::string>());
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<QString>> WinService::start(QByteArray config) {
  QByteArray method("POST");
  QString path("/start");
  auto answer = co_await _call(std::move(method), std::move(path), std::move(config), timings_.startTimeout);
  // Only 200 counts as success. Any other status is a refusal.
  if (answer.status == 200) co_return std::nullopt;
  if (auto body = objectBody(answer.body)) {
    auto error = body->find("error");
    if (error != body->end() && error->is_string()) co_return QString::fromStdString(error->get<std::string>());
  }
  // This is the fallback code when the reply has no string "error". For example, a 500 with an
  // empty body gives "start".
  co_return QStringLiteral("start");
}

QCoro::Task<> WinService::stop() {
  try {
    QByteArray method("POST");
    QString path("/stop");
    // The reply is discarded, so stop completes whether or not the service was reachable.
    co_await _call(std::move(method), std::move(path), std::nullopt, timings_.stopTimeout);
  } catch (const std::exception&) {
  }
}

QCoro::Task<QString> WinService::log() {
  try {
    QByteArray method("GET");
    QString path("/log");
    // No per-call timeout is passed, so the open and header waits use defaultTimeout.
    auto answer = co_await _call(std::move(method), std::move(path));
    if (answer.status == 200) co_return QString::fromUtf8(answer.body);
  } catch (const std::exception&) {
  }
  co_return QString();
}

QCoro::Task<bool> WinService::update(QString path) {
  try {
    // The path travels inside a JSON object, so dump escapes any quotes or backslashes in it.
    Json body = {{"path", path.toStdString()}};
    QByteArray method("POST");
    QString route("/update");
    std::optional<QByteArray> text = QByteArray::fromStdString(body.dump());
    auto answer = co_await _call(std::move(method), std::move(route), std::move(text), timings_.updateTimeout);
    co_return answer.status == 200;
  } catch (const std::exception&) {
    co_return false;
  }
}

QCoro::Task<bool> WinService::ensure() {
  bool answering = co_await _answers();
  if (answering) co_return true;
  co_await runServiceStart();
  // With the defaults, 20 tries with 300 ms pauses give the service at least 6 seconds after the
  // start command.
  for (int i = 0; i < timings_.ensureTries; ++i) {
    co_await QCoro::sleepFor(timings_.ensurePause);
    // The service writes a fresh discovery file each time it starts.
    answering = co_await _answers();
    if (answering) co_return true;
  }
  co_return false;
}

QCoro::Task<bool> WinService::_answers() {
  // _load reads the file on every call, so a restarted service's new port and token are picked up.
  const bool loaded = co_await _load();
  if (!loaded) co_return false;
  const auto state = co_await status();
  // Any state string counts as answering. Only a failed load or an unusable status reply gives
  // false.
  co_return state.has_value();
}

}  // namespace tarn
