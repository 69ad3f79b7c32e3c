// Runs the real controller without a window: starts it on the user's support directory and
// prints what it holds.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <qcoro/qcorotask.h>

#include "core/controller.h"
#include "core/subscription_fetch.h"

namespace {

// Until the service client exists the console has no core to drive: it reports a stopped one.
class IdleCore : public tarn::VpnCore {
 public:
  tarn::CoreState state() const override { return tarn::CoreState::stopped; }
  void setApiPort(int) override {}
  QCoro::Task<> prepare() override { co_return; }
  QCoro::Task<> start(QByteArray) override { throw tarn::CoreException("no service client in this build"); }
  QCoro::Task<> stop() override { co_return; }
  QCoro::Task<bool> takeOver() override { co_return false; }
  QCoro::Task<QString> lastLog() override { co_return QString(); }
};

class NoInstaller : public tarn::UpdateInstaller {
 public:
  std::optional<QString> abi() override { return std::nullopt; }
  QCoro::Task<bool> install(QString) override { co_return false; }
};

QCoro::Task<> run(tarn::TarnController& c) {
  co_await c.init();
  std::printf("support directory: %s\n", c._subscriptionFile->parent_path().c_str());
  std::printf("control API: 127.0.0.1:%d\n", c._apiPort.get());
  if (!c.subscription) {
    std::printf("signed out (no usable subscription.json)\n");
  } else {
    const auto& s = *c.subscription;
    std::printf("subscription: %s\n  active %d, in grace %d, days left %d, servers %d\n", s.url.c_str(), s.active(),
                s.inGrace(), s.daysLeft(), s.hasServers());
    for (const auto& g : c.servers())
      std::printf("  [%s] %s (%zu tags)\n", tarn::serverBadge(g.label).c_str(), tarn::serverName(g.label).c_str(),
                  g.tags.size());
  }
  std::printf("server choice: %s -> %s\n", c.prefs.toJson().dump().c_str(),
              tarn::pickTag(c.prefs, c.servers(), c.delays).c_str());
  QCoreApplication::quit();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication::setApplicationName("Tarn");
  QCoreApplication app(argc, argv);
  const auto settings = tarn::Settings::fromEnvironment();
  tarn::TarnController controller(std::make_unique<IdleCore>(), std::make_unique<NoInstaller>(), settings,
                                  tarn::subscriptionFetcher(settings));
  QTimer::singleShot(0, [&] { run(controller); });
  return app.exec();
}
