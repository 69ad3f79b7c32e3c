/*
 * Checks that diagnose picks the first matching Diagnosis for a set of facts in a fixed order of
 * precedence. It also checks the card titles and fix lists from diagText and the button labels
 * from fixLabel.
 */
#include <gtest/gtest.h>

#include "core/diagnosis.h"

using namespace tarn;

TEST(Diagnosis, FirstMatchingRowWins) {
  // Facts that pass every row: alive, active, servers answer including the one in use.
  const DiagFacts healthy{true, true, false, true, true, 3, true, false};
  struct Case {
    const char* name;
    DiagFacts facts;
    std::optional<Diagnosis> expected;
  };
  // Copies healthy and applies one mutation, so each case differs from healthy only in the fields
  // it names.
  auto with = [&](auto change) {
    DiagFacts f = healthy;
    change(f);
    return f;
  };
  // The cases fix the order. Default facts give appStuck, and expired beats a stale link. Total
  // silence gives noInternet, domestic-only reachability gives limitedNetwork, and silent servers
  // otherwise give serversDown. A silent current server gives switching in auto and
  // manualServerDown in manual. While servers answer, failed reachability checks alone yield no
  // diagnosis.
  const Case cases[] = {
      {"healthy", healthy, std::nullopt},
      {"core silent beats everything", with([](auto& f) { f = DiagFacts{}; }), Diagnosis::appStuck},
      {"expired beats stale link", with([](auto& f) { f.subscriptionActive = false, f.linkGone = true; }),
       Diagnosis::expired},
      {"stale link", with([](auto& f) { f.linkGone = true; }), Diagnosis::linkStale},
      {"everything silent", with([](auto& f) { f.domesticReachable = f.probeReachable = false, f.serversAlive = 0; }),
       Diagnosis::noInternet},
      {"domestic only", with([](auto& f) { f.probeReachable = false, f.serversAlive = 0; }),
       Diagnosis::limitedNetwork},
      {"probe only", with([](auto& f) { f.domesticReachable = false, f.serversAlive = 0; }), Diagnosis::serversDown},
      {"internet fine, servers silent", with([](auto& f) { f.serversAlive = 0; }), Diagnosis::serversDown},
      {"current server silent, auto", with([](auto& f) { f.currentAlive = false; }), Diagnosis::switching},
      {"current server silent, manual", with([](auto& f) { f.currentAlive = false, f.manual = true; }),
       Diagnosis::manualServerDown},
      {"servers answer, no internet without VPN", with([](auto& f) { f.domesticReachable = f.probeReachable = false; }),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnose(c.facts), c.expected) << c.name;
}

// switching offers no fixes; serversDown offers reconnect then support, in that order.
TEST(Diagnosis, CardTextsAndFixes) {
  EXPECT_EQ(diagText(Diagnosis::appStuck).title, "Tarn завис");
  EXPECT_EQ(diagText(Diagnosis::switching).fixes, std::vector<FixAction>{});
  EXPECT_EQ(diagText(Diagnosis::serversDown).fixes, (std::vector<FixAction>{FixAction::reconnect, FixAction::support}));
  EXPECT_EQ(diagText(Diagnosis::limitedNetwork).title, "Ваша сеть пускает не на все сайты");
  EXPECT_EQ(fixLabel(FixAction::autoMode), "Включить «Авто»");
  EXPECT_EQ(fixLabel(FixAction::recheck), "Проверить снова");
}
