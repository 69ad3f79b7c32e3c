#pragma once
// A scripted core supervisor for controller tests: it records calls and moves through
// states the way the real supervisor does, without any service behind it.
#include <QStringList>
#include <optional>

#include "core/update_installer.h"
#include "core/vpn_core.h"

namespace tarn::testing {

class FakeVpnCore : public VpnCore {
 public:
  CoreState current = CoreState::stopped;
  int apiPort = 0;
  QStringList calls;
  QList<QByteArray> startedConfigs;
  std::optional<QString> failStartWith;  // CoreException message for the next start
  bool serviceRunning = false;           // what takeOver finds
  QString log;

  CoreState state() const override { return current; }
  void setApiPort(int port) override { apiPort = port; }
  QCoro::Task<> prepare() override {
    calls << "prepare";
    co_return;
  }
  QCoro::Task<> start(QByteArray config) override {
    calls << "start";
    if (current == CoreState::running || current == CoreState::starting) co_return;
    startedConfigs << config;
    set(CoreState::starting);
    if (failStartWith) {
      set(CoreState::stopped);
      throw CoreException(*std::exchange(failStartWith, std::nullopt));
    }
    set(CoreState::running);
  }
  QCoro::Task<> stop() override {
    calls << "stop";
    if (current == CoreState::stopped) co_return;
    set(CoreState::stopping);
    set(CoreState::stopped);
  }
  QCoro::Task<bool> takeOver() override {
    calls << "takeOver";
    co_return std::exchange(serviceRunning, false);
  }
  QCoro::Task<QString> lastLog() override { co_return QString(log); }  // QCoro would move a member

  // Moves to a state and tells listeners, as the real supervisor does on every change.
  void set(CoreState next) {
    current = next;
    emit stateChanged(next);
  }
};

class FakeInstaller : public UpdateInstaller {
 public:
  QStringList installed;
  std::optional<QString> abi() override { return std::nullopt; }
  QCoro::Task<bool> install(QString file) override {
    installed << file;
    co_return true;
  }
};

}  // namespace tarn::testing
