#pragma once
// The fake backend's HTTP side: requests, the route table and the request log.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scenario.h"

namespace tarn::testing {

struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", as sent
  Headers headers;    // names lowercased
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

// Every request the backend got (except its own /__ endpoints), for tests to assert on.
class RequestLog {
 public:
  void add(const Request& request);
  Json all() const;
  void clear();

 private:
  static constexpr std::size_t kKeep = 1000;
  mutable std::mutex mutex_;
  std::vector<Json> entries_;
};

struct Context {
  const Json& scenario;
  std::string origin;  // "https://localhost:<port>"
  RequestLog& log;
};

using Handler = std::function<Answer(const Request&, Context&)>;

struct Route {
  std::string method;
  std::string path;  // exact, or a prefix when it ends with "/"
  Handler handle;
};

// The built-in routes (routes.cpp). A new endpoint is one function and one line there.
const std::vector<Route>& routes();

// Scripted answers of the scenario ("answers": {"GET /path": {...}}) first, then the routes,
// then 404.
Answer dispatch(const Request& request, Context& context);

}  // namespace tarn::testing
