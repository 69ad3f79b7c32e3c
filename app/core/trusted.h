#pragma once
// Which hosts the app talks to, the backend base derived from a subscription link,
// and the account token inside that link.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/settings.h"

namespace tarn {

// The vendor site's host, then the extra hosts of the settings (trimmed, lowercased, empty ones skipped).
std::vector<std::string> trustedHosts(const Settings& settings);

// An https link without user info whose host is a trusted host or a sub-host of one.
bool isTrustedServer(std::string_view url, const Settings& settings);

// "https://host[:port]" of a trusted link, else the vendor site.
std::string serverBase(const std::optional<std::string>& url, const Settings& settings);

// The path segment after the first "/sub/", or nothing when absent or empty.
std::optional<std::string> subToken(std::string_view url);

}  // namespace tarn
