/*
 * Tests how Subscription decodes and re-encodes its JSON record, including byte-exact round trips,
 * defaults for absent fields and rejection of fields of the wrong type. It also covers the time
 * queries active, inGrace, canConnect and daysLeft at their boundaries, and hasServers' check for
 * an urltest outbound.
 */
#include <gtest/gtest.h>

#include "core/subscription.h"

using namespace tarn;
using namespace std::chrono;

namespace {

// Every field is set. The config keys "z" before "a" and the float 2.5 check that re-encoding
// keeps key order and number form.
constexpr const char* kFull =
    R"({"url":"https://tarn.example/sub/abc","config":{"outbounds":[{"type":"urltest","tag":"Авто"}],"z":1,"a":2.5},)"
    R"("updated_at":1765000000123,"expires_at":1767000000000,"renew_url":"https://tarn.example/renew",)"
    R"("support_url":null,"update_interval":7200,"grace_until":1767100000000,"guest":true})";

// Builds a TimePoint that many milliseconds after its clock's epoch.
TimePoint at(std::int64_t ms) { return TimePoint(milliseconds(ms)); }

}  // namespace

// Re-encoding reproduces the input text exactly, and decoding the re-encoded JSON gives an equal
// value.
TEST(Subscription, RoundTripsByteForByte) {
  for (const char* text : {kFull,
                           R"({"url":"u","config":{},"updated_at":0,"expires_at":null,"renew_url":null,)"
                           R"("support_url":"https://t.me/x","update_interval":3600,"grace_until":null,"guest":false})"}) {
    auto s = Subscription::fromJson(Json::parse(text));
    EXPECT_EQ(s.toJson().dump(), text);
    EXPECT_EQ(Subscription::fromJson(s.toJson()), s);
  }
}

// Absent optional fields give an interval of 3600 s and empty optionals. guest is true only for
// the JSON boolean true; strings, numbers, null and false all read as false without failing the
// decode.
TEST(Subscription, DecodesDefaultsAndGuestStrictly) {
  auto s = Subscription::fromJson(Json::parse(R"({"url":"u","config":{},"updated_at":5})"));
  EXPECT_EQ(s.updateInterval, seconds(3600));
  EXPECT_FALSE(s.expiresAt);
  EXPECT_FALSE(s.graceUntil);
  EXPECT_FALSE(s.renewUrl);
  EXPECT_EQ(s.updatedAt, at(5));
  for (const char* guest : {R"("1")", "1", "null", R"("true")", "false"}) {
    auto j = Json::parse(std::string(R"({"url":"u","config":{},"updated_at":5,"guest":)") + guest + "}");
    EXPECT_FALSE(Subscription::fromJson(j).guest) << guest;
  }
}

// Any present field of the wrong kind throws invalid_argument instead of falling back to a
// default. updated_at must be an integer, and the top level must be an object.
TEST(Subscription, WrongKindFailsTheWholeDecode) {
  const char* bad[] = {
      R"({"config":{},"updated_at":1})",                          // no url
      R"({"url":1,"config":{},"updated_at":1})",                  // url not text
      R"({"url":"u","config":[],"updated_at":1})",                // config not an object
      R"({"url":"u","config":{}})",                               // no updated_at
      R"({"url":"u","config":{},"updated_at":1.5})",              // not an integer
      R"({"url":"u","config":{},"updated_at":"1"})",              //
      R"({"url":"u","config":{},"updated_at":1,"expires_at":"x"})",
      R"({"url":"u","config":{},"updated_at":1,"renew_url":5})",
      R"({"url":"u","config":{},"updated_at":1,"update_interval":"60"})",
      R"({"url":"u","config":{},"updated_at":1,"grace_until":true})",
      R"(["url"])",
  };
  for (const char* text : bad) EXPECT_THROW(Subscription::fromJson(Json::parse(text)), std::invalid_argument) << text;
}

TEST(Subscription, TermGraceAndDaysLeftAtTheEdges) {
  const auto now = at(1'800'000'000'000);
  struct Case {
    const char* name;
    std::optional<TimePoint> expires, grace;
    bool active, inGrace, canConnect;
    int days;
  };
  // active holds while now is before expiry, so expiry exactly at now is inactive. inGrace needs
  // inactivity and now before grace_until, and canConnect is either. daysLeft fits whole remaining
  // hours rounded up to days: 25h gives 2, 24h gives 1, 59 min gives 0 and 48h59m gives 2. Without
  // an end date it gives 0.
  const Case cases[] = {
      {"no end", std::nullopt, std::nullopt, true, false, true, 0},
      {"25 hours left", now + hours(25), std::nullopt, true, false, true, 2},
      {"24 hours left", now + hours(24), std::nullopt, true, false, true, 1},
      {"23 hours left", now + hours(23), std::nullopt, true, false, true, 1},
      {"59 minutes left", now + minutes(59), std::nullopt, true, false, true, 0},
      {"48h59m left", now + hours(48) + minutes(59), std::nullopt, true, false, true, 2},
      {"active with future grace", now + hours(5), now + hours(50), true, false, true, 1},
      {"ends exactly now", now, now + hours(1), false, true, true, 0},
      {"in grace", now - hours(1), now + hours(1), false, true, true, 0},
      {"grace ends exactly now", now - hours(1), now, false, false, false, 0},
      {"grace over", now - hours(2), now - hours(1), false, false, false, 0},
      {"ended without grace", now - milliseconds(1), std::nullopt, false, false, false, 0},
  };
  for (const auto& c : cases) {
    Subscription s;
    s.expiresAt = c.expires;
    s.graceUntil = c.grace;
    EXPECT_EQ(s.active(now), c.active) << c.name;
    EXPECT_EQ(s.inGrace(now), c.inGrace) << c.name;
    EXPECT_EQ(s.canConnect(now), c.canConnect) << c.name;
    EXPECT_EQ(s.daysLeft(now), c.days) << c.name;
  }
}

// True only when outbounds is an array holding an object whose type is the string "urltest"; a
// bare string or a numeric type does not count.
TEST(Subscription, HasServersNeedsAnUrltestOutbound) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"outbounds":[{"type":"selector"},{"type":"urltest"}]})", true},
      {R"({"outbounds":[{"type":"selector","tag":"proxy"},{"type":"direct"}]})", false},
      {R"({"outbounds":{"type":"urltest"}})", false},
      {R"({"outbounds":["urltest",{"type":1}]})", false},
      {R"({})", false},
  };
  for (const auto& [config, expected] : cases) {
    Subscription s;
    s.config = Json::parse(config);
    EXPECT_EQ(s.hasServers(), expected) << config;
  }
}
