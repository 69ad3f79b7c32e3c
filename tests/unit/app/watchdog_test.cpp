#include <gtest/gtest.h>

#include <deque>

#include "core/watchdog.h"
#include "qt_app.h"
#include "wait.h"

using namespace tarn;
using namespace tarn::testing;
using namespace std::chrono_literals;

namespace {

// Scripted link: counters and probe answers are taken from queues; calls are counted.
struct Link {
  std::deque<std::optional<Totals>> totals;
  std::deque<bool> probes;
  int probeCalls = 0, flushes = 0, rechecks = 0;

  QCoro::Task<std::optional<Totals>> readTotals() {
    auto t = totals.empty() ? std::nullopt : totals.front();
    if (!totals.empty()) totals.pop_front();
    co_return t;
  }
  QCoro::Task<bool> probe() {
    ++probeCalls;
    bool ok = !probes.empty() && probes.front();
    if (!probes.empty()) probes.pop_front();
    co_return ok;
  }
  QCoro::Task<> flush() {
    ++flushes;
    co_return;
  }
  QCoro::Task<> recheck() {
    ++rechecks;
    co_return;
  }

  Watchdog make() {
    // A long interval: the test drives the steps itself.
    return Watchdog({.totals = [this] { return readTotals(); },
                     .probe = [this] { return probe(); },
                     .flushConnections = [this] { return flush(); },
                     .recheckAuto = [this] { return recheck(); }},
                    1h);
  }
};

Totals t(std::int64_t up, std::int64_t down) { return Totals{up, down}; }

}  // namespace

TEST(Watchdog, StallThenOfflineThenRecovery) {
  qtApp();
  Link link;
  link.totals = {t(100, 100), t(200, 100), t(300, 100)};
  link.probes = {false, false, false, false, false, false, false, true};
  Watchdog w = link.make();
  w.start();
  wait(w.step());  // first reading
  wait(w.step());  // upload grew, download not: one stall
  EXPECT_EQ(w.stalls(), 1);
  EXPECT_FALSE(w.offline());
  wait(w.step());  // second stall: probe fails, offline
  EXPECT_TRUE(w.offline());
  EXPECT_EQ(w.offlineTicks(), 1);
  EXPECT_EQ(w.stalls(), 0);
  EXPECT_EQ(link.probeCalls, 1);

  // Offline steps probe each time; the group is asked again at ticks 2, 7, 12, ...
  for (int i = 0; i < 6; ++i) wait(w.step());
  EXPECT_EQ(w.offlineTicks(), 7);
  EXPECT_EQ(link.rechecks, 2);
  EXPECT_EQ(link.probeCalls, 7);
  EXPECT_EQ(link.flushes, 0);

  wait(w.step());  // the probe answers: connections dropped once, back to traffic watching
  EXPECT_FALSE(w.offline());
  EXPECT_EQ(w.offlineTicks(), 0);
  EXPECT_EQ(link.flushes, 1);
  link.totals = {t(400, 100)};
  wait(w.step());  // a fresh first reading: no stall counted against the old one
  EXPECT_EQ(w.stalls(), 0);
}

TEST(Watchdog, IdleLinksDroppedCountersAndHealthyProbesAreNotStalls) {
  qtApp();
  struct Case {
    const char* name;
    std::deque<std::optional<Totals>> totals;
    std::deque<bool> probes;
    int stalls;
    bool offline;
  };
  const Case cases[] = {
      {"idle: nothing moves", {t(5, 5), t(5, 5), t(5, 5), t(5, 5)}, {}, 0, false},
      {"both grow", {t(5, 5), t(9, 9), t(20, 30)}, {}, 0, false},
      {"counters went down keep the count", {t(5, 5), t(9, 5), t(1, 1)}, {}, 1, false},
      {"unreadable counters change nothing", {t(5, 5), t(9, 5), std::nullopt}, {}, 1, false},
      {"stall but the probe answers", {t(5, 5), t(9, 5), t(12, 5)}, {true}, 0, false},
  };
  for (const auto& c : cases) {
    Link link;
    link.totals = c.totals;
    link.probes = c.probes;
    Watchdog w = link.make();
    w.start();
    for (std::size_t i = 0; i < c.totals.size(); ++i) wait(w.step());
    EXPECT_EQ(w.stalls(), c.stalls) << c.name;
    EXPECT_EQ(w.offline(), c.offline) << c.name;
  }
}

TEST(Watchdog, ReportDownOnlyWhileRunningAndStopResets) {
  qtApp();
  Link link;
  Watchdog w = link.make();
  w.reportDown();  // not started: ignored
  EXPECT_FALSE(w.offline());
  w.start();
  w.reportDown();
  EXPECT_TRUE(w.offline());
  EXPECT_EQ(w.offlineTicks(), 1);
  wait(w.step());  // the first offline step asks the group again
  EXPECT_EQ(link.rechecks, 1);
  w.stop();
  EXPECT_FALSE(w.offline());
  EXPECT_FALSE(w.running());
  EXPECT_EQ(w.offlineTicks(), 0);
}
