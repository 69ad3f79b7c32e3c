// The endpoints of the fake backend. Each is one function from a request to an answer.
#include <chrono>

#include "sample_config.h"
#include "server.h"

namespace tarn::testing {
namespace {

Answer text(int status, std::string body, std::string type = "text/plain; charset=utf-8") {
  Answer a;
  a.status = status;
  a.headers = {{"content-type", std::move(type)}};
  a.body = std::move(body);
  return a;
}

Answer jsonAnswer(int status, const Json& value) { return text(status, value.dump(), "application/json"); }

// The headers of a healthy subscription: thirty days left, refresh every 12 hours.
Headers defaultSubscriptionHeaders() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto expire = now.count() + 30L * 24 * 3600;
  return {{"subscription-userinfo", "upload=0; download=0; total=0; expire=" + std::to_string(expire)},
          {"profile-update-interval", "12"},
          {"profile-web-page-url", "https://tarn.example/account"},
          {"support-url", "https://t.me/tarn_support"}};
}

// GET /sub/{token}: the entry of "subscriptions" for the token, 404 when there is none.
// Without a body the entry serves the sample configuration (its "tags" replace the
// sample's servers); a 200 without "headers" sends the default subscription headers.
Answer subscription(const Request& request, Context& context) {
  std::string token = request.path.substr(std::string_view("/sub/").size());
  token = token.substr(0, token.find('/'));
  const Json* entry = nullptr;
  if (auto subs = context.scenario.find("subscriptions"); subs != context.scenario.end() && subs->is_object())
    if (auto it = subs->find(token); it != subs->end()) entry = &*it;
  if (!entry || token.empty()) return jsonAnswer(404, {{"detail", "unknown subscription"}});
  Answer a = answerFrom(*entry);
  if (!entry->contains("headers") && a.status == 200) a.headers = defaultSubscriptionHeaders();
  bool isJson = !hasBody(*entry) || entry->contains("json");
  if (!hasBody(*entry)) {
    SampleConfigOptions options;
    options.probeUrl = context.scenario.value("probe_url", context.origin + "/generate_204");
    if (auto tags = entry->find("tags"); tags != entry->end()) options.tags = tags->get<std::vector<std::string>>();
    a.body = sampleSubscriptionConfig(options).dump();
  }
  bool typed = false;
  for (const auto& h : a.headers) typed = typed || h.first == "content-type";
  if (!typed && isJson) a.headers.emplace_back("content-type", "application/json; charset=utf-8");
  return a;
}

Answer generate204(const Request&, Context&) {
  Answer a;
  a.status = 204;
  return a;
}

Answer domestic(const Request&, Context&) {
  return text(200, "<!doctype html><title>Домашняя страница</title><p>ok</p>", "text/html; charset=utf-8");
}

Answer requestLog(const Request&, Context& context) { return jsonAnswer(200, context.log.all()); }

Answer clearRequestLog(const Request&, Context& context) {
  context.log.clear();
  Answer a;
  a.status = 204;
  return a;
}

}  // namespace

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", "/sub/", subscription},
      {"GET", "/generate_204", generate204},
      {"GET", "/domestic", domestic},
      {"GET", "/__requests", requestLog},
      {"DELETE", "/__requests", clearRequestLog},
  };
  return table;
}

}  // namespace tarn::testing
