#pragma once
// The app's one state object: it owns the subscription, the connection state and the
// server preferences, offers every operation the views call, and emits changed() after
// each change. Split across controller_*.cpp files by concern.
#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

#include "core/diagnosis.h"
#include "core/http.h"
#include "core/ping.h"
#include "core/servers.h"
#include "core/set_once.h"
#include "core/subscription.h"
#include "core/update_installer.h"
#include "core/vpn_core.h"
#include "core/watchdog.h"
#include "tarn/settings.h"

class QTimer;

namespace tarn {

// Timer periods and time-outs of the controller; tests shorten them, the product uses these.
struct ControllerTimings {
  std::chrono::milliseconds refreshInterval{300000};  // background refresh of subscription, update, news
  std::chrono::milliseconds pollInterval{4000};
  std::chrono::milliseconds pingInterval{3000};
  std::chrono::milliseconds reconnectStep{2000};  // retry n waits (n + 1) steps
  std::chrono::milliseconds diagnosisHoldOff{15000};
  std::chrono::milliseconds watchdogInterval{Watchdog::kInterval};
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds apiTimeout{3000};
  std::chrono::milliseconds probeTimeout{4000};
  std::chrono::milliseconds delayOfTimeout{4500};
  std::chrono::milliseconds sweepTimeout{6000};
  std::chrono::milliseconds totalsTimeout{2000};
  std::chrono::milliseconds versionTimeout{2000};
  std::chrono::milliseconds fetchLimit{8000};  // the diagnosis's fresh subscription fetch
};

// Fetches a subscription link into a fresh record; throws SubscriptionException.
using SubscriptionFetcher = std::function<QCoro::Task<Subscription>(std::string url)>;

class TarnController : public QObject {
  Q_OBJECT
 public:
  TarnController(std::unique_ptr<VpnCore> core, std::unique_ptr<UpdateInstaller> installer, Settings settings,
                 SubscriptionFetcher fetch, ControllerTimings timings = {}, QObject* parent = nullptr);
  ~TarnController() override;

  // Start-up: stored subscription, preferences, a fresh control secret and port, core state.
  QCoro::Task<> init();
  void setVisible(bool visible);
  void clearMessages();

  // Servers and preferences.
  std::vector<ServerGroup> servers() const;
  std::optional<ServerGroup> currentGroup() const;
  QCoro::Task<> chooseServer(std::string label, std::optional<std::string> protocol = std::nullopt);
  QCoro::Task<> setServerMode(ServerMode mode);
  QCoro::Task<> _setPrefs(ServerPrefs prefs);

  // Connection lifecycle.
  bool connecting() const;
  QCoro::Task<> connect();
  QCoro::Task<> disconnect();
  QCoro::Task<> toggle();
  QCoro::Task<> reconnect();
  QCoro::Task<> _restart();
  void _onCoreState(CoreState next);
  void _startPolling();

  // The core's control API, while it runs.
  QCoro::Task<std::optional<Json>> _api(QString path, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  QCoro::Task<bool> _apiPut(QString path, Json body);
  QCoro::Task<std::optional<int>> _delayOf(QString tag, QString url);
  QCoro::Task<std::optional<int>> _probeDelay();
  QCoro::Task<> pingNow();
  void _startPinger();
  void _resetPing();
  QCoro::Task<> recheckNow();
  QCoro::Task<> testDelays();
  QCoro::Task<> _applySelection();
  QCoro::Task<> _recheckAuto();
  QCoro::Task<> _pollServer();
  QCoro::Task<std::optional<Totals>> _totals();
  QCoro::Task<bool> _probe();
  QCoro::Task<> _flushConnections();
  const QString& _probeUrl();

  // Watchdog and diagnosis.
  Watchdog& _watchdog();
  QCoro::Task<> _maybeDiagnose();
  QCoro::Task<DiagFacts> _gatherFacts();

  // Subscription refresh (controller_subscription.cpp). `refresh`: the user's "update servers";
  // `_maybeRefresh`: at start, on the 300-second timer and before a connect.
  QCoro::Task<> refresh();
  QCoro::Task<> _maybeRefresh(bool force = false);
  bool _stillCurrent(const std::string& url) const;
  // Ends a connect, disconnect or refresh: clears busy and tells the views.
  void _endBusy();

  // Writes the subscription to subscription.json (whole, atomically); errors reach the caller.
  QCoro::Task<> _save();
  static std::string _randomHex();
  static QCoro::Task<int> _freePort();

  const Settings& settings() const { return _settings; }

  // State. Views read these directly; members with a leading underscore are the controller's own.
  std::unique_ptr<VpnCore> _core;
  std::unique_ptr<UpdateInstaller> _installer;
  std::optional<Subscription> subscription;
  CoreState state = CoreState::stopped;
  bool busy = false;
  std::optional<QString> error;
  std::optional<QString> info;
  std::optional<std::string> currentTag;
  PingMeter pingMeter{12, 2};
  std::unique_ptr<QTimer> _pingTimer;
  bool _pinging = false;
  int _pingEpoch = 0;
  bool _visible = true;
  std::optional<Diagnosis> diagnosis;
  bool diagnosing = false;
  std::optional<TimePoint> _diagnosedAt;
  std::optional<TimePoint> connectedSince;
  ServerPrefs prefs;
  Delays delays;
  bool testingDelays = false;
  std::optional<std::filesystem::path> _serversFile;
  bool _restarting = false;
  bool _wantConnected = false;
  int _reconnectAttempts = 0;
  SetOnce<int> _apiPort;
  SetOnce<std::string> _apiSecret;
  std::unique_ptr<QTimer> _pollTimer;
  std::optional<std::filesystem::path> _subscriptionFile;
  std::optional<std::filesystem::path> _resumeFlagFile;

 signals:
  void changed();

 private:
  static std::filesystem::path _supportDir();
  QCoro::Task<> _retryAfterDrop();
  QCoro::Task<> _startedPass();
  QCoro::Task<> _startUpRefresh(bool resume);
  void _backgroundTick();
  QCoro::Task<HttpAnswer> _coreCall(QByteArray method, QString path, std::chrono::milliseconds timeout,
                                    std::optional<QByteArray> body = std::nullopt);
  void _takeProbeResult(int epoch, std::optional<int> result);

  Settings _settings;
  ControllerTimings _timings;
  SubscriptionFetcher _fetch;
  bool _connectRefreshing = false;
  std::unique_ptr<Watchdog> _watchdogInstance;
  std::unique_ptr<QTimer> _refreshTimer;
  std::optional<QString> _probeUrlEncoded;
};

}  // namespace tarn
