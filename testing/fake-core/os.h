#pragma once
// What the fake core does differently per OS: termination requests and fetching a URL for a
// delay test.
#include <functional>
#include <string>

enum class FetchOutcome { ok, timeout, error };

// Calls `handler` on a thread of its own at SIGTERM/SIGINT (Linux) or a console control event
// (Windows); with `ignore` the requests are swallowed. Call it before starting other threads.
void onTermination(bool ignore, std::function<void()> handler);

void initFetch();
// GET `url` within `timeoutMs`; `caFile` is an extra trusted CA (PEM), empty for none.
FetchOutcome fetchUrl(const std::string& url, long timeoutMs, const std::string& caFile);
