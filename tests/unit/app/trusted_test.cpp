/*
 * Tests trust rules for subscription URLs. trustedHosts builds the host list from vendorSite and a
 * comma-separated extra list, and isTrustedServer accepts or rejects URLs against it. serverBase
 * yields the base to contact, and subToken pulls out the path token.
 */
#include <gtest/gtest.h>

#include "core/trusted.h"

using namespace tarn;

namespace {

// Settings with the fixed vendor site and the given extra host text.
Settings withExtra(std::string extra) {
  Settings s;
  s.vendorSite = "https://tarn.example";
  s.extraTrustedHosts = std::move(extra);
  return s;
}

}  // namespace

TEST(Trusted, HostListTrimsLowercasesAndSkipsEmpties) {
  // The vendor host comes first; extras are trimmed, lowercased, and empty entries between commas
  // are dropped.
  EXPECT_EQ(trustedHosts(withExtra("")), std::vector<std::string>{"tarn.example"});
  EXPECT_EQ(trustedHosts(withExtra(" Mirror.Example.ORG ,, ,cdn.test")),
            (std::vector<std::string>{"tarn.example", "mirror.example.org", "cdn.test"}));
}

TEST(Trusted, IsTrustedServer) {
  const auto settings = withExtra("mirror.example.org");
  // Accepted: https with any letter case in scheme or host, the exact host or any subdomain, any
  // port. Rejected: http, a name that merely ends in the host without a dot boundary, the host as
  // a prefix of another domain, any user info (even empty), no host, no scheme, and a space in the
  // host.
  const std::pair<const char*, bool> cases[] = {
      {"https://tarn.example/sub/abc", true},
      {"https://TARN.EXAMPLE/sub/abc", true},
      {"HTTPS://tarn.example/sub/abc", true},
      {"https://eu.tarn.example:8443/sub/abc", true},
      {"https://a.b.tarn.example", true},
      {"https://mirror.example.org/x", true},
      {"http://tarn.example/sub/abc", false},
      {"https://eviltarn.example/sub/abc", false},
      {"https://tarn.example.evil.com/sub", false},
      {"https://user@tarn.example/sub/abc", false},
      {"https://user:pw@tarn.example/sub/abc", false},
      {"https://@tarn.example/sub/abc", false},
      {"https:///sub/abc", false},
      {"tarn.example/sub/abc", false},
      {"", false},
      {"https://tar n.example/", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(isTrustedServer(url, settings), expected) << url;
}

TEST(Trusted, ServerBase) {
  const auto settings = withExtra("");
  // A trusted URL gives its scheme, lowercased host and port, without path or query. An untrusted
  // host, plain http or no URL at all gives the vendor site.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"https://eu.tarn.example:8443/sub/abc?x=1", "https://eu.tarn.example:8443"},
      {"https://Tarn.Example/sub/abc", "https://tarn.example"},
      {"https://other.example/sub/abc", "https://tarn.example"},
      {"http://tarn.example:81/sub/abc", "https://tarn.example"},
      {std::nullopt, "https://tarn.example"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(serverBase(url, settings), expected) << url.value_or("none");
}

TEST(Trusted, SubToken) {
  // The token is the segment right after the first "/sub/", even when other segments come before
  // it; the query and later segments are dropped. An empty segment or a path like "/subscription/"
  // gives no token.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://tarn.example/sub/abc123", "abc123"},
      {"https://tarn.example/sub/abc123/extra/more", "abc123"},
      {"https://tarn.example/api/sub/tok?format=json", "tok"},
      {"https://tarn.example/sub/a/sub/b", "a"},
      {"https://tarn.example/sub/", std::nullopt},
      {"https://tarn.example/sub//x", std::nullopt},
      {"https://tarn.example/subscription/abc", std::nullopt},
      {"not a url at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(subToken(url), expected) << url;
}
