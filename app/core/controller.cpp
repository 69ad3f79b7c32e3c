// Construction, start-up and the small operations of the controller.
#include "core/controller.h"

#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTimer>
#include <array>
#include <stdexcept>

#include "core/trusted.h"
#include "tarn/platform/files.h"
#include "tarn/platform/random.h"

namespace tarn {

// Only stores its parts. Nothing is read, bound or started until init() runs.
TarnController::TarnController(std::unique_ptr<VpnCore> core, std::unique_ptr<UpdateInstaller> installer,
                               Settings settings, SubscriptionFetcher fetch, ControllerTimings timings,
                               QObject* parent)
    : QObject(parent),
      _core(std::move(core)),
      _installer(std::move(installer)),
      _settings(std::move(settings)),
      _timings(timings),
      _fetch(std::move(fetch)) {}

TarnController::~TarnController() = default;

// Throws when the platform gives no writable location, and creates the directory when it is
// missing.
std::filesystem::path TarnController::_supportDir() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (dir.isEmpty()) throw std::runtime_error("no application support directory");
  std::filesystem::path path = dir.toStdString();
  std::filesystem::create_directories(path);
  return path;
}

// The order matters: the file paths, the stored subscription and the preferences come first, then
// the secret and port, then the core state and signal, then the timer and the first refresh.
QCoro::Task<> TarnController::init() {
  const auto dir = _supportDir();
  _subscriptionFile = dir / "subscription.json";
  _resumeFlagFile = dir / "resume-after-update";

  // A stored record that cannot be read, decoded or trusted gives a signed-out start; the file stays.
  try {
    // A missing file is an ordinary signed-out start.
    if (std::filesystem::exists(*_subscriptionFile)) {
      auto record = Subscription::fromJson(Json::parse(platform::readFile(*_subscriptionFile)));
      // A record whose link fails isTrustedServer is dropped, although the file stays.
      if (isTrustedServer(record.url, _settings)) subscription = std::move(record);
    }
  } catch (const std::exception&) {
    subscription.reset();
  }

  _serversFile = dir / "servers.json";
  prefs = ServerPrefs::load(*_serversFile);

  // The secret and port are SetOnce values, so init() is meant to run once per controller.
  _apiSecret.set(_randomHex());
  const int port = co_await _freePort();
  _apiPort.set(port);

  // The core's current state is copied before the signal is connected. Later changes arrive
  // through _onCoreState.
  state = _core->state();
  QObject::connect(_core.get(), &VpnCore::stateChanged, this, &TarnController::_onCoreState);
  emit changed();

  _refreshTimer = std::make_unique<QTimer>();
  _refreshTimer->setInterval(_timings.refreshInterval);
  // Each timeout starts _maybeRefresh without awaiting it.
  QObject::connect(_refreshTimer.get(), &QTimer::timeout, this, [this] { _backgroundTick(); });
  _refreshTimer->start();

  // An update hand-off leaves this flag: the new run reconnects once, after the first refresh.
  std::error_code ec;
  // The error_code overloads make a filesystem failure count as no flag instead of throwing out of
  // init().
  const bool resume = std::filesystem::exists(*_resumeFlagFile, ec);
  if (resume) std::filesystem::remove(*_resumeFlagFile, ec);
  // Not awaited, so init() returns while the first refresh runs.
  _startUpRefresh(resume);
}

// Each tick starts the throttled background work without waiting for it.
void TarnController::_backgroundTick() { _maybeRefresh(); }

// Reconnects only for an update hand-off, and only if the core is not already running after the
// forced refresh.
QCoro::Task<> TarnController::_startUpRefresh(bool resume) {
  co_await _maybeRefresh(true);
  if (resume && state != CoreState::running) co_await connect();
}

// Setting the same value again does nothing. Showing starts the pinger and probes at once; hiding
// drops the ping timer.
void TarnController::setVisible(bool visible) {
  if (visible == _visible) return;
  _visible = visible;
  if (visible) {
    _startPinger();
    pingNow();
  } else {
    _pingTimer.reset();
  }
}

void TarnController::_endBusy() {
  busy = false;
  emit changed();
}

void TarnController::clearMessages() {
  error.reset();
  info.reset();
  emit changed();
}

QCoro::Task<> TarnController::_save() {
  // Does nothing without a subscription, or before init() has set the file path.
  if (subscription && _subscriptionFile) platform::writeFileAtomic(*_subscriptionFile, subscription->toJson().dump());
  co_return;
}

// 8 random bytes become 16 lowercase hex digits, high nibble first, so the byte 0x3f gives "3f".
std::string TarnController::_randomHex() {
  std::array<std::byte, 8> bytes;
  platform::secureRandom(bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (auto b : bytes) {
    auto v = static_cast<unsigned>(b);
    hex += digits[v >> 4];
    hex += digits[v & 15];
  }
  return hex;
}

// Binding port 0 on loopback lets the system pick a free port. The server is closed again before
// the port is returned.
QCoro::Task<int> TarnController::_freePort() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0))
    throw std::runtime_error("no free loopback port: " + server.errorString().toStdString());
  int port = server.serverPort();
  server.close();
  co_return port;
}

}  // namespace tarn
