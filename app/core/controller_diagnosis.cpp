// The stall watchdog and the diagnosis of a link that stopped answering.
#include <set>

#include "core/controller.h"
#include "core/deadline.h"
#include "core/uri.h"

namespace tarn {

// Built on first use and kept in _watchdogInstance, so later calls return the same watchdog; its
// callbacks capture this and reach the controller's totals, probe, connection flush and automatic
// recheck through the ops table, at the configured interval.
Watchdog& TarnController::_watchdog() {
  if (!_watchdogInstance) {
    _watchdogInstance = std::make_unique<Watchdog>(
        WatchdogOps{
            .totals = [this] { return _totals(); },
            .probe = [this] { return _probe(); },
            .flushConnections = [this] { return _flushConnections(); },
            .recheckAuto = [this] { return _recheckAuto(); },
        },
        _timings.watchdogInterval);
  }
  return *_watchdogInstance;
}

QCoro::Task<> TarnController::_maybeDiagnose() {
  // Runs only while the core is running, after at least two consecutive probe misses, and never
  // twice at once; with one miss it returns without gathering anything.
  if (state != CoreState::running || pingMeter.misses() < 2 || diagnosing) co_return;
  // After each finished diagnosis a hold-off applies, so a lasting outage does not start a new
  // round of facts on every missed probe.
  if (_diagnosedAt && nowMs() - *_diagnosedAt < _timings.diagnosisHoldOff) co_return;
  // If _pingEpoch changes while the facts are gathered, the verdict below is dropped rather than
  // shown for a link that has changed.
  const int epoch = _pingEpoch;
  diagnosing = true;
  emit changed();
  try {
    DiagFacts facts = co_await _gatherFacts();
    // The conditions are checked again after the await, because state, misses or epoch may have
    // moved while the facts were gathered.
    if (epoch == _pingEpoch && state == CoreState::running && pingMeter.misses() >= 2) {
      diagnosis = diagnose(facts);
      // switching means other servers answer in auto mode, so the automatic group is asked to
      // recheck at once.
      if (diagnosis == Diagnosis::switching) _recheckAuto();
    }
  } catch (...) {
  }
  // This is reached after success and after any exception alike, so the flag is always cleared and
  // the hold-off always starts.
  diagnosing = false;
  _diagnosedAt = nowMs();
  emit changed();
}

QCoro::Task<DiagFacts> TarnController::_gatherFacts() {
  DiagFacts facts;
  facts.manual = prefs.mode == ServerMode::manual;
  // The core counts as alive only if /version answers within its timeout; without that, or without
  // a subscription, the remaining facts keep their defaults.
  facts.coreAlive = (co_await _api(QStringLiteral("/version"), _timings.versionTimeout)).has_value();
  facts.subscriptionActive = subscription && subscription->active();
  if (!facts.coreAlive || !subscription) co_return facts;
  // This copy keeps the tags and the fetch tied to the subscription as it was when gathering
  // began, even if the member is replaced during an await.
  const Subscription stored = *subscription;

  // Every member of the automatic group and every server of the subscription, each once.
  std::vector<std::string> tags;
  std::set<std::string> seen;
  if (auto group = co_await _api(QStringLiteral("/proxies/") + uriComponent(kAutoTag))) {
    auto all = group->find("all");
    if (all != group->end() && all->is_array())
      for (const auto& t : *all)
        if (t.is_string() && seen.insert(t.get<std::string>()).second) tags.push_back(t.get<std::string>());
  }
  for (const auto& g : serverGroups(stored.config))
    for (const auto& t : g.tags)
      if (seen.insert(t).second) tags.push_back(t);

  // Everything is in flight at once.
  auto fresh = withDeadline(_fetch(stored.url), _timings.fetchLimit);
  const QString direct = QStringLiteral("direct");
  auto domestic = _delayOf(direct, uriComponent(_settings.domesticUrl));
  auto probe = _delayOf(direct, _probeUrl());
  std::vector<QCoro::Task<std::optional<int>>> tests;
  for (const auto& t : tags)
    tests.push_back(_delayOf(uriComponent(t), _probeUrl()));

  // A stale link is reported through SubscriptionException::stale. Any other failure, or a
  // deadline that passes and gives none, keeps subscriptionActive as read above.
  try {
    if (auto record = co_await fresh) facts.subscriptionActive = record->active();
  } catch (const SubscriptionException& e) {
    facts.linkGone = e.stale;
  } catch (...) {
  }
  facts.domesticReachable = (co_await domestic).has_value();
  facts.probeReachable = (co_await probe).has_value();
  Delays answered;
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (auto d = co_await tests[i]) answered[tags[i]] = *d;
  // Only answered servers are written into the shared delays map, so silent ones keep their
  // earlier entry.
  for (const auto& [tag, ms] : answered) delays[tag] = ms;
  facts.serversAlive = static_cast<int>(answered.size());
  facts.currentAlive = currentTag && answered.count(*currentTag) > 0;
  co_return facts;
}

}  // namespace tarn
