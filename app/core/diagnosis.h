#pragma once
// Why the link is down: the facts gathered while the probe misses, the verdict, and the card's
// texts and fixes.
#include <QString>
#include <optional>
#include <vector>

namespace tarn {

struct DiagFacts {
  bool coreAlive = false;
  bool subscriptionActive = false;
  bool linkGone = false;
  bool domesticReachable = false;
  bool probeReachable = false;
  int serversAlive = 0;
  bool currentAlive = false;
  bool manual = false;
};

enum class Diagnosis { appStuck, expired, linkStale, noInternet, limitedNetwork, manualServerDown, switching, serversDown };

enum class FixAction { reconnect, pay, relogin, autoMode, support, recheck };

struct DiagText {
  QString title;
  QString text;
  std::vector<FixAction> fixes;  // the first one is the prominent button
};

// The most likely cause; none when the server in use answers.
std::optional<Diagnosis> diagnose(const DiagFacts& facts);
const DiagText& diagText(Diagnosis diagnosis);
QString fixLabel(FixAction fix);

}  // namespace tarn
