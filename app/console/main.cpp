// Runs the real controller without a window: the service client and core supervisor of the
// app's entry, a subscription fetched from the link given on the command line, a connect, and
// a line for every change of state, latency and server in use; Ctrl-C disconnects and ends.
#include <signal.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <qcoro/qcorotask.h>
#include <unistd.h>

#include "core/controller.h"
#include "core/subscription_fetch.h"
#include "core/windows_core.h"

namespace {

// The pipe that carries a signal into the event loop: the handler writes to end 1 and the notifier
// reads end 0. It is global because a signal handler cannot capture anything.
int signalPipe[2];

// An installer with no update path: abi() gives no value and install() always reports false.
class NoInstaller : public tarn::UpdateInstaller {
 public:
  std::optional<QString> abi() override { return std::nullopt; }
  QCoro::Task<bool> install(QString) override { co_return false; }
};

// The "?" after the switch covers any value outside the four named states.
const char* stateName(tarn::CoreState s) {
  switch (s) {
    case tarn::CoreState::stopped:
      return "stopped";
    case tarn::CoreState::starting:
      return "starting";
    case tarn::CoreState::running:
      return "running";
    case tarn::CoreState::stopping:
      return "stopping";
  }
  return "?";
}

// init() must finish first, because it sets the controller's port that is then handed to the core
// and printed.
QCoro::Task<> run(tarn::TarnController& c, tarn::WindowsCore& core, std::string link) {
  co_await c.init();
  core.setApiPort(c._apiPort);
  std::printf("control API of the core: 127.0.0.1:%d\n", c._apiPort.get());
  const bool leftOver = co_await core.takeOver();
  if (leftOver) std::printf("stopped a core left running by an earlier run\n");
  // An empty link skips the fetch and keeps whatever subscription init() loaded. A failed fetch
  // prints its message and also leaves that subscription in place.
  if (!link.empty()) {
    try {
      tarn::Subscription fetched = co_await tarn::fetchSubscription(c.settings(), link);
      c.subscription = std::move(fetched);
      co_await c._save();
      std::printf("subscription: %s (%zu locations)\n", link.c_str(), c.servers().size());
    } catch (const tarn::SubscriptionException& e) {
      std::printf("subscription: %s\n", e.message.toStdString().c_str());
    }
  }
  // With neither a fetched nor a stored subscription there is nothing to connect to, so the
  // program ends with status 1.
  if (!c.subscription) {
    std::printf("signed out: give a subscription link as the argument\n");
    QCoreApplication::exit(1);
    co_return;
  }
  // connect() stores its known failures in c.error instead of throwing, so the error is read after
  // it returns.
  co_await c.connect();
  if (c.error) std::printf("error: %s\n", c.error->toStdString().c_str());
}

// Disconnects the core, then ends the event loop once the stop has been awaited.
QCoro::Task<> quit(tarn::TarnController& c) {
  std::printf("disconnecting\n");
  c._wantConnected = false;
  co_await c.disconnect();
  QCoreApplication::quit();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication::setApplicationName("Tarn");
  QCoreApplication app(argc, argv);
  // Line buffering makes each printed line appear at once, even when output goes to a file or
  // pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const tarn::Settings settings = tarn::Settings::fromEnvironment();
  auto supervisor = std::make_unique<tarn::WindowsCore>(settings);
  // The controller takes ownership of the supervisor. The raw pointer stays valid while the
  // controller, which lives until main returns, holds it.
  tarn::WindowsCore* core = supervisor.get();
  tarn::TarnController controller(std::move(supervisor), std::make_unique<NoInstaller>(), settings,
                                  tarn::subscriptionFetcher(settings));

  // What changed since the last notification, one line each.
  struct Seen {
    // The defaults match a fresh stopped controller, so the first notification prints only what
    // differs from that.
    tarn::CoreState state = tarn::CoreState::stopped;
    std::optional<std::string> tag;
    QString ping;
    std::optional<QString> error;
  } seen;
  QObject::connect(&controller, &tarn::TarnController::changed, [&] {
    if (controller.state != seen.state) std::printf("state: %s\n", stateName(seen.state = controller.state));
    // A tag that disappears is remembered but not printed. Only a new non-empty tag prints, so
    // "a", then none, then "a" prints "a" twice.
    if (controller.currentTag != seen.tag && (seen.tag = controller.currentTag))
      std::printf("server in use: %s\n", seen.tag->c_str());
    // Latency counts only while running. Otherwise an empty text is stored silently, so the next
    // running value prints again.
    QString ping = controller.state == tarn::CoreState::running ? tarn::pingText(controller.pingMeter) : QString();
    if (ping != seen.ping && !(seen.ping = ping).isEmpty()) std::printf("latency: %s\n", ping.toStdString().c_str());
    // A cleared error is recorded without printing. Only a new error prints.
    if (controller.error != seen.error && (seen.error = controller.error))
      std::printf("error: %s\n", seen.error->toStdString().c_str());
  });

  // Ctrl-C reaches the event loop through a pipe, so the disconnect runs as a normal operation.
  if (::pipe(signalPipe) == 0) {
    struct sigaction sa {};
    // The handler does nothing but write one byte, a call that is allowed inside a signal handler.
    // The result is ignored.
    sa.sa_handler = [](int) { [[maybe_unused]] auto n = ::write(signalPipe[1], "x", 1); };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The notifier is owned by the application and lives as long as it does.
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, [&] {
      char buf[16];
      // Drains up to 16 bytes. Disabling the notifier keeps a second Ctrl-C from starting another
      // quit().
      [[maybe_unused]] auto n = ::read(signalPipe[0], buf, sizeof buf);
      notifier->setEnabled(false);
      quit(controller);
    });
  }
  // The first argument is the subscription link. Without one the link is empty.
  std::string link = argc > 1 ? argv[1] : "";
  // Starts run() once the event loop is running. The link is captured by reference and outlives
  // it, because exec() does not return before then.
  QTimer::singleShot(0, [&] { run(controller, *core, link); });
  return app.exec();
}
