// Measures, with the product's own timer values:
//  1. the time from connect() to the state `running` (a core that opens its port at once),
//     beside the core's own start (its check pass plus its run pass until the port answers,
//     run directly, without the app or the service);
//  2. the CPU time the controller's process spends per minute while connected and idle.
#include <sys/resource.h>

#include <QTcpSocket>
#include <QThread>
#include <QTest>
#include <algorithm>
#include <cstdio>

#include "core/config_patch.h"
#include "core/controller.h"
#include "core/subscription_fetch.h"
#include "core/windows_core.h"
#include "fake_backend.h"
#include "fake_vpn_core.h"
#include "qt_app.h"
#include "service_process.h"
#include "wait.h"

using namespace tarn;
using namespace tarn::testing;
using namespace std::chrono;

namespace {

double cpuSeconds() {
  rusage u{};
  // This is the user plus system CPU time of this whole process.
  getrusage(RUSAGE_SELF, &u);
  // Seconds and microseconds are summed separately. For example, 1 s 600000 µs of user time plus 0
  // s 500000 µs of system time gives 1 + 1.1 = 2.1 s.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The copy taken by value is sorted, leaving the caller's vector untouched. With the five runs
// used below, this is index 2, the middle value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The core alone: check, then run until its control port accepts a connection.
double coreOwnStartMs(const ServiceProcess& service, const std::string& config, int port) {
  TempDir dir{"tarn-core-alone"};
  auto file = dir.path / "config.json";
  platform::writeFileAtomic(file, config);
  const QString core = QString::fromStdString((service.bin / "tarn-core").string());
  const QStringList args{"-c", QString::fromStdString(file.string()), "-D", QString::fromStdString(dir.path.string())};
  auto began = steady_clock::now();
  QProcess check;
  check.setProcessEnvironment(service.env);
  check.start(core, QStringList{"check"} + args);
  // The check pass is waited on, up to 10000 ms, before the run pass starts, and both passes count
  // in the measured time.
  check.waitForFinished(10000);
  QProcess run;
  run.setProcessEnvironment(service.env);
  run.start(core, QStringList{"run"} + args);
  // The ten seconds run from the start of the check pass, so they cover both passes.
  const auto giveUp = began + seconds(10);
  for (;;) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    // Each probe waits up to 100 ms for a connection. A refused connect fails sooner and is
    // retried after 1 ms.
    if (s.waitForConnected(100)) break;
    // Probing stops after the deadline or once the core has exited, since an exited core will not
    // open its port.
    if (steady_clock::now() > giveUp || run.state() == QProcess::NotRunning) {
      std::fprintf(stderr, "the core alone did not open its port: %s\n", run.readAllStandardError().constData());
      return -1;
    }
    QThread::msleep(1);
  }
  double ms = duration<double, std::milli>(steady_clock::now() - began).count();
  // The measured time is taken before the core is terminated, so shutdown is not counted.
  run.terminate();
  run.waitForFinished(5000);
  return ms;
}

}  // namespace

int main() {
  // Line buffering makes each printed result appear at once, even when stdout is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  qtApp();
  TempDir home{"tarn-bench-connect"};
  // Data placed under XDG_DATA_HOME goes to the temporary directory for this run.
  platform::setEnv("XDG_DATA_HOME", home.path.string());
  FakeBackend backend;
  backend.setScenario({{"probe_url", backend.url("/generate_204")}, {"subscriptions", {{"good", Json::object()}}}});
  ServiceProcess service(Json::object(), backend.caFile.string());
  const Settings settings = backend.settings();

  // The raw pointer is kept before ownership moves into the controller, so the port can still be
  // set on the core afterwards.
  auto supervisor = std::make_unique<WindowsCore>(settings);
  WindowsCore* core = supervisor.get();
  TarnController c(std::move(supervisor), std::make_unique<FakeInstaller>(), settings, subscriptionFetcher(settings));
  wait(c.init());
  // The controller's API port is known only after init, so it is passed to the core here.
  core->setApiPort(c._apiPort);
  Subscription sub = wait(fetchSubscription(settings, backend.url("/sub/good")));
  c.subscription = sub;

  std::vector<double> connectMs, aloneMs;
  // Each of the five cycles times one connect, then times the core alone with the same
  // configuration and port.
  for (int i = 0; i < 5; ++i) {
    auto began = steady_clock::now();
    wait(c.connect());
    if (c.state != CoreState::running) {
      std::fprintf(stderr, "connect failed: %s\n", c.error.value_or("").toStdString().c_str());
      return 1;
    }
    connectMs.push_back(duration<double, std::milli>(steady_clock::now() - began).count());
    wait(c.disconnect());
    QTest::qWait(200);
    // The same port and secret as the controller's are used, so the core alone listens where
    // coreOwnStartMs probes.
    Json config = prepareConfig(c.subscription->config, c._apiPort, c._apiSecret, "Авто", true);
    double alone = coreOwnStartMs(service, config.dump(), c._apiPort);
    if (alone < 0) return 1;
    aloneMs.push_back(alone);
  }
  std::printf("connect() to running: median %.1f ms (min %.1f, max %.1f) over %zu runs\n", median(connectMs),
              *std::min_element(connectMs.begin(), connectMs.end()),
              *std::max_element(connectMs.begin(), connectMs.end()), connectMs.size());
  std::printf("the core's own start (check + run until its port answers): median %.1f ms\n", median(aloneMs));
  // The difference of the two medians estimates what the app and the service add on top of the
  // core's own start.
  std::printf("app and service overhead above the core's own start: %.1f ms\n", median(connectMs) - median(aloneMs));

  wait(c.connect());
  QTest::qWait(5000);  // let the first sweep and probes settle
  const int idleSeconds = 30;
  double cpu0 = cpuSeconds();
  QTest::qWait(idleSeconds * 1000);
  double cpu = cpuSeconds() - cpu0;
  // For example, 0.15 s of CPU over 30 s prints 0.300 s per minute and 0.50% of one core.
  std::printf("controller CPU while connected and idle: %.3f s over %d s = %.3f s per minute (%.2f%% of one core)\n",
              cpu, idleSeconds, cpu * 60.0 / idleSeconds, 100.0 * cpu / idleSeconds);
  c._wantConnected = false;
  wait(c.disconnect());
  QTest::qWait(200);
  return 0;
}
