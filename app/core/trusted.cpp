/*
 * Decides which https hosts the app may talk to, derives the backend base URL from a subscription
 * link, and extracts the account token from its path. trustedHosts feeds isTrustedServer.
 * serverBase uses isTrustedServer to choose between the link's host and the vendor site.
 */
#include "core/trusted.h"

#include <QUrl>
#include <algorithm>
#include <cctype>

namespace tarn {
namespace {

std::string lower(std::string s) {
  // Casting to unsigned char keeps std::tolower defined for bytes above 0x7F; only ASCII letters
  // change.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

QUrl strictUrl(std::string_view url) {
  return QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
}

// "https://host[:port]" of a parsed link: no path, no query.
std::string baseOf(const QUrl& u) {
  std::string base = "https://" + lower(u.host(QUrl::FullyEncoded).toStdString());
  // port() is -1 when the link names none, so the port appears only when it is given explicitly.
  if (u.port() >= 0) base += ":" + std::to_string(u.port());
  return base;
}

}  // namespace

std::vector<std::string> trustedHosts(const Settings& settings) {
  std::vector<std::string> hosts;
  hosts.push_back(lower(strictUrl(settings.vendorSite).host().toStdString()));
  std::string_view rest = settings.extraTrustedHosts;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto entry = trim(rest.substr(0, comma));
    // " A.example , ,b.example" adds "a.example" and "b.example"; blank entries between commas are
    // skipped.
    if (!entry.empty()) hosts.push_back(lower(entry));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return hosts;
}

bool isTrustedServer(std::string_view url, const Settings& settings) {
  if (url.empty()) return false;
  QUrl u = strictUrl(url);
  if (!u.isValid() || u.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) return false;
  // QUrl drops an empty user-info part ("https://@host"), so look at the authority text itself.
  if (!u.userInfo().isEmpty() || u.authority(QUrl::FullyEncoded).contains(QLatin1Char('@'))) return false;
  std::string host = lower(u.host(QUrl::FullyEncoded).toStdString());
  if (host.empty()) return false;
  for (const auto& entry : trustedHosts(settings)) {
    // Empty entries, as when the vendor site yields no host, are skipped.
    if (entry.empty()) continue;
    if (host == entry) return true;
    // A sub-host needs a dot right before the entry: "api.example.com" matches "example.com", but
    // "badexample.com" does not.
    if (host.size() > entry.size() + 1 && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string serverBase(const std::optional<std::string>& url, const Settings& settings) {
  // The result is https with the host lowercased; a link that fails the trust test falls back to
  // the vendor site.
  if (url && isTrustedServer(*url, settings)) return baseOf(strictUrl(*url));
  return baseOf(strictUrl(settings.vendorSite));
}

std::optional<std::string> subToken(std::string_view url) {
  // Parsed tolerantly, unlike the trust checks. The path is taken fully encoded, so the token
  // keeps its percent-encoding.
  QUrl u(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::TolerantMode);
  std::string path = u.isValid() ? u.path(QUrl::FullyEncoded).toStdString() : std::string();
  auto at = path.find("/sub/");
  if (at == std::string::npos) return std::nullopt;
  auto start = at + 5;
  auto end = path.find('/', start);
  // The token runs to the next '/' or the end of the path: "/api/sub/abc/x" gives "abc".
  std::string token = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace tarn
