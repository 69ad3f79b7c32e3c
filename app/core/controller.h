#pragma once
// The app's one state object: it owns the subscription, the connection state and the
// server preferences, offers every operation the views call, and emits changed() after
// each change. Split across controller_*.cpp files by concern.
#include <QObject>
#include <QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

#include "core/servers.h"
#include "core/set_once.h"
#include "core/subscription.h"
#include "core/update_installer.h"
#include "core/vpn_core.h"
#include "tarn/settings.h"

namespace tarn {

class TarnController : public QObject {
  Q_OBJECT
 public:
  TarnController(std::unique_ptr<VpnCore> core, std::unique_ptr<UpdateInstaller> installer, Settings settings,
                 QObject* parent = nullptr);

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
  bool _visible = true;
  ServerPrefs prefs;
  Delays delays;
  std::optional<std::filesystem::path> _serversFile;
  SetOnce<int> _apiPort;
  SetOnce<std::string> _apiSecret;
  std::optional<std::filesystem::path> _subscriptionFile;
  std::optional<std::filesystem::path> _resumeFlagFile;

 signals:
  void changed();

 private:
  void _onCoreState(CoreState next);
  static std::filesystem::path _supportDir();

  Settings _settings;
};

}  // namespace tarn
