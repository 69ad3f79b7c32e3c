// Server groups and the user's choice of server.
#include <algorithm>

#include "core/controller.h"

namespace tarn {

std::vector<ServerGroup> TarnController::servers() const {
  return subscription ? serverGroups(subscription->config) : std::vector<ServerGroup>{};
}

std::optional<ServerGroup> TarnController::currentGroup() const {
  if (!currentTag) return std::nullopt;
  for (auto& g : servers())
    if (std::find(g.tags.begin(), g.tags.end(), *currentTag) != g.tags.end()) return g;
  return std::nullopt;
}

QCoro::Task<> TarnController::chooseServer(std::string label, std::optional<std::string> protocol) {
  // Named first: GCC 12 mishandles temporaries built inside a co_await expression.
  ServerPrefs next{ServerMode::manual, std::move(label), std::move(protocol)};
  co_await _setPrefs(std::move(next));
}

QCoro::Task<> TarnController::setServerMode(ServerMode mode) {
  ServerPrefs next = prefs.copyWith({.mode = mode});
  if (mode == ServerMode::manual) {
    auto groups = servers();
    bool labelKnown = next.label && std::any_of(groups.begin(), groups.end(),
                                                [&](const ServerGroup& g) { return g.label == *next.label; });
    if (!labelKnown) {
      auto group = currentGroup();
      if (!group && !groups.empty()) group = groups.front();
      if (group) next = next.copyWith({.label = group->label, .clearProtocol = true});
    }
  }
  // In auto mode label and protocol stay stored, so a switch back to manual returns to the same server.
  co_await _setPrefs(std::move(next));
}

QCoro::Task<> TarnController::_setPrefs(ServerPrefs next) {
  prefs = std::move(next);
  emit changed();
  if (_serversFile) prefs.save(*_serversFile);
  if (state != CoreState::running) co_return;
  co_await _applySelection();
  _resetPing();
  emit changed();
  co_await pingNow();
  co_await _pollServer();
}

}  // namespace tarn
