/*
 * Checks the service's HTTP helpers and command line: the JSON bodies built by reply, the
 * bearer-token rule, token generation, argument quoting for error lines, and runCli's usage and
 * unknown-command output.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "tarn/service/api.h"
#include "tarn/service/cli.h"

using namespace tarn::service;

TEST(Reply, SortedCompactEscapedWithNewline) {
  auto r = reply(400, {{"error", "start"}, {"detail", "a <b> & c"}, {"n", 1}});
  EXPECT_EQ(r.status, 400u);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].first, "Content-Type");
  EXPECT_EQ(r.headers[0].second, "application/json");
  EXPECT_EQ(r.body, "{\"detail\":\"a \\u003cb\\u003e \\u0026 c\",\"error\":\"start\",\"n\":1}\n");
}

TEST(Reply, StatusBody) {
  EXPECT_EQ(reply(200, {{"version", "1.0.13"}, {"state", "running"}}).body,
            "{\"state\":\"running\",\"version\":\"1.0.13\"}\n");
}

TEST(Guard, BearerRule) {
  const std::string token(48, 'a');
  struct Row {
    std::string header;
    bool ok;
  };
  // A header passes either as "Bearer " plus the token or as the bare token. Any other form,
  // including a lower-case prefix, is compared whole against the token and fails.
  for (const auto& [header, ok] : std::vector<Row>{
           {"Bearer " + token, true},
           {token, true},                         // the token alone
           {"bearer " + token, false},            // the whole value is then compared
           {"Bearer  " + token, false},           // two spaces
           {"Bearer " + std::string(47, 'a') + "b", false},
           {"Bearer " + token + "a", false},
           {"", false},
           {"Bearer ", false},
       }) {
    EXPECT_EQ(tokenMatches(header, token), ok) << header;
  }
}

// Eight tokens, each 48 lowercase hex characters and all different.
TEST(Token, FortyEightLowercaseHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto t = newToken();
    EXPECT_EQ(t.size(), 48u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Cli, QuotesLikeTheErrorLineShowsIt) {
  struct Row {
    std::string in, out;
  };
  for (const auto& [in, out] : std::vector<Row>{
           {"instal", "\"instal\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"tab\there\n", "\"tab\\there\\n\""},
           {std::string("nul\0x", 5), "\"nul\\x00x\""},
           {"\x7f", "\"\\x7f\""},
           {"установить", "\"установить\""},
           {"bad\xff", "\"bad\\xff\""},
           {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},
       }) {
    EXPECT_EQ(quoteArgument(in), out);
  }
}

TEST(Cli, UsageAndUnknownCommand) {
  std::ostringstream out, err;
  // With no arguments, runCli prints the usage line and returns 0. An unknown command returns 1
  // and names only the first argument, quoted and with its case kept.
  EXPECT_EQ(runCli({}, out, err), 0);
  EXPECT_EQ(out.str(), "tarn-service: install | uninstall | debug\n");
  EXPECT_EQ(err.str(), "");
  std::ostringstream out2, err2;
  EXPECT_EQ(runCli({"Install", "extra"}, out2, err2), 1);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), "unknown command \"Install\"\n");
}
