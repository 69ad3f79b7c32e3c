#pragma once
// One fetch of the subscription link: the configuration in the body, the account's dates
// and links in the answer's headers.
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>
#include <string>

#include "core/api.h"
#include "core/clock.h"
#include "core/http.h"
#include "core/subscription.h"
#include "tarn/settings.h"

namespace tarn {

inline constexpr HttpTimeouts kSubscriptionTimeouts{.connect = 15s, .open = 20s, .head = 20s, .body = 30s};

inline const QString kLinkStaleMessage = QStringLiteral("Ссылка устарела. Нажмите «Открыть в Tarn» в боте ещё раз.");

// "sing-box TarnApp/<version> (windows)": the backend serves the core's format to it.
std::string subscriptionUserAgent();

// The link with its query kept and "format" set to "singbox" (once, in place of any other value).
QUrl subscriptionRequestUrl(const std::string& link);

// The record an answer stands for, or SubscriptionException with the user's message.
// `url` is the link as given (without "format"); `now` becomes updatedAt.
Subscription subscriptionFromAnswer(const std::string& url, const HttpAnswer& answer, TimePoint now);

// Fetches the link and gives the fresh record, or SubscriptionException (stale only on 404).
// Sends the device headers; the client is closed when the call ends.
QCoro::Task<Subscription> fetchSubscription(Settings settings, std::string url, ClientFactory clientFactory = {},
                                            HttpTimeouts timeouts = kSubscriptionTimeouts);

// The controller's fetch: fetchSubscription with these settings.
std::function<QCoro::Task<Subscription>(std::string url)> subscriptionFetcher(Settings settings);

}  // namespace tarn
