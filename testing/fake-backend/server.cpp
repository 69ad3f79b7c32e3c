/*
 * Implements Request's header lookup, the bounded request log and the dispatcher that each
 * connection thread calls once per request.
 */
#include "server.h"

namespace tarn::testing {

// Linear search where the first match wins; name must be given in lowercase, because toRequest
// stores names lowercased.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

void RequestLog::add(const Request& request) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) {
    // Repeated header names are joined with ", ", so two "accept" headers "a" and "b" are logged
    // as "a, b".
    if (headers.contains(name)) {
      headers[name] = headers[name].get<std::string>() + ", " + value;
    } else {
      headers[name] = value;
    }
  }
  Json entry = {{"method", request.method},
                {"path", request.path},
                {"query", request.query},
                {"headers", headers},
                {"body", request.body}};
  // The entry is built before the lock is taken; once 1000 entries are held, the oldest is dropped
  // for each new one.
  std::lock_guard lock(mutex_);
  if (entries_.size() == kKeep) entries_.erase(entries_.begin());
  entries_.push_back(std::move(entry));
}

Json RequestLog::all() const {
  std::lock_guard lock(mutex_);
  return Json(entries_);
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

Answer dispatch(const Request& request, Context& context) {
  try {
    if (auto answers = context.scenario.find("answers"); answers != context.scenario.end() && answers->is_object())
      if (auto it = answers->find(request.method + " " + request.path); it != answers->end()) return answerFrom(*it);
    for (const auto& route : routes()) {
      if (route.method != request.method) continue;
      bool prefix = route.path.ends_with('/');
      // A route ending in "/" matches every path under it, others only their exact path; the first
      // match in table order wins.
      if (prefix ? request.path.starts_with(route.path) : request.path == route.path)
        return route.handle(request, context);
    }
    Answer a;
    a.status = 404;
    a.headers = {{"content-type", "application/json"}};
    a.body = R"({"detail":"no such endpoint"})";
    return a;
  } catch (const std::exception& e) {
    Answer a;
    a.status = 500;
    a.headers = {{"content-type", "text/plain; charset=utf-8"}};
    a.body = std::string("fake backend scenario error: ") + e.what();
    return a;
  }
}

}  // namespace tarn::testing
