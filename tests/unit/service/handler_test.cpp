/*
 * Runs the service handler's Execute on a worker thread against a serve that blocks until
 * cancelled, feeds control requests through a ChangeQueue, and checks the statuses passed to the
 * report callback and the returned pair. Further tests pin the registration constants and the
 * executable path strings built for the service manager. The test thread waits on the serve's
 * started promise before pushing requests. It reads the reported vector only after the future's
 * get, which orders the worker's writes before those reads.
 */
#include "tarn/service/handler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "tarn/service/registration.h"

using namespace tarn::service;

namespace {

// Expected status values; only the running one carries true in its second field, and Execute must
// report exactly these in the sequences below.
constexpr ServiceStatus startPending{ServiceState::startPending, false};
constexpr ServiceStatus running{ServiceState::running, true};
constexpr ServiceStatus stopPending{ServiceState::stopPending, false};

// A serve that runs until its context ends, then reports how it ended.
struct BlockingServe {
  std::promise<void> started;
  bool sawStop = false;
  // The predicate never holds, so waitUntil returns only when the context itself ends; sawStop
  // then records whether that end was a cancellation.
  std::optional<std::string> operator()(Context& context) {
    // Lets the test thread know serve is underway before it queues requests; a promise can be set
    // once, so each BlockingServe serves a single Execute.
    started.set_value();
    context.waitUntil([] { return false; });
    sawStop = context.cancelled();
    return std::nullopt;
  }
};

}  // namespace

TEST(Handler, StopAndShutdownEndServeAndReportTheSequence) {
  // Both requests must end serve the same way, return the same pair and produce the same three
  // statuses.
  for (auto request : {ChangeRequest::stop, ChangeRequest::shutdown}) {
    ChangeQueue queue;
    std::vector<ServiceStatus> reported;
    BlockingServe serve;
    auto started = serve.started.get_future();
    auto result = std::async(std::launch::async, [&] {
      return handler{}.Execute({"ignored"}, queue, [&](ServiceStatus s) { reported.push_back(s); },
                               [&](Context& c) { return serve(c); });
    });
    started.wait();
    // Coming before the real request, it shows an unhandled request adds no status and does not
    // end serve.
    queue.push(ChangeRequest::other);  // ignored
    queue.push(request);
    // Ending on request gives false and exit code 0 whichever of the two requests caused it.
    EXPECT_EQ(result.get(), std::make_pair(false, std::uint32_t{0}));
    EXPECT_TRUE(serve.sawStop);
    EXPECT_EQ(reported, (std::vector<ServiceStatus>{startPending, running, stopPending}));
  }
}

TEST(Handler, InterrogateReportsTheCurrentStatusAgain) {
  ChangeQueue queue;
  std::vector<ServiceStatus> reported;
  BlockingServe serve;
  auto started = serve.started.get_future();
  auto result = std::async(std::launch::async, [&] {
    return handler{}.Execute({}, queue, [&](ServiceStatus s) { reported.push_back(s); },
                             [&](Context& c) { return serve(c); });
  });
  started.wait();
  queue.push(ChangeRequest::interrogate);
  queue.push(ChangeRequest::stop);
  result.get();
  // Interrogate repeats the current status, so running appears twice between the start and stop
  // statuses.
  EXPECT_EQ(reported, (std::vector<ServiceStatus>{startPending, running, running, stopPending}));
}

TEST(Handler, ServeEndingByItselfGivesItsExitCode) {
  struct Case {
    std::optional<std::string> outcome;
    std::uint32_t code;
  };
  // A returned text yields code 1 and nullopt yields 0; serve returns at once, so Execute runs on
  // this thread, and no stopPending is reported because no stop was requested.
  for (const auto& c : {Case{std::string("listen: address in use"), 1}, Case{std::nullopt, 0}}) {
    ChangeQueue queue;
    std::vector<ServiceStatus> reported;
    auto result = handler{}.Execute(
        {}, queue, [&](ServiceStatus s) { reported.push_back(s); },
        [&](Context&) { return c.outcome; });
    EXPECT_EQ(result, std::make_pair(false, c.code));
    EXPECT_EQ(reported.front(), startPending);
    EXPECT_EQ(reported.back(), running);
    EXPECT_EQ(reported.size(), 2u);
  }
}

// Pins the exact values handed to the service manager, so any change to them fails here.
TEST(Registration, ValuesTheServiceManagerGets) {
  namespace reg = registration;
  EXPECT_EQ(reg::serviceName, "TarnService");
  EXPECT_EQ(reg::displayName, "Tarn");
  EXPECT_EQ(reg::serviceType, 0x10u);
  EXPECT_EQ(reg::startType, 2u);
  EXPECT_EQ(reg::errorControl, 0u);
  EXPECT_EQ(reg::serviceSddl,
            "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;IU)");
  EXPECT_EQ(reg::recoveryActions[0], (reg::RecoveryAction{1, 2000}));
  EXPECT_EQ(reg::recoveryActions[1], (reg::RecoveryAction{1, 5000}));
  EXPECT_EQ(reg::recoveryActions[2], (reg::RecoveryAction{1, 30000}));
  EXPECT_EQ(reg::failureResetSeconds, 86400u);
}

TEST(Registration, ExecutablePathIsTheFixedNameBesideTheService) {
  struct Case {
    const char* dir;
    const char* created;
    const char* updated;
  };
  // The created path gets quotes only when the directory holds a blank, the updated path is always
  // quoted, and the root directory gains no second backslash.
  const Case cases[] = {
      {R"(C:\Tarn\service)", R"(C:\Tarn\service\tarn-service.exe)", R"("C:\Tarn\service\tarn-service.exe")"},
      {R"(C:\Program Files\Tarn)", R"("C:\Program Files\Tarn\tarn-service.exe")",
       R"("C:\Program Files\Tarn\tarn-service.exe")"},
      {R"(C:\)", R"(C:\tarn-service.exe)", R"("C:\tarn-service.exe")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registration::createPath(c.dir), c.created) << c.dir;
    EXPECT_EQ(registration::updatePath(c.dir), c.updated) << c.dir;
  }
}
