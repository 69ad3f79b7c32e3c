/*
 * Checks prepareConfig, which takes a stored subscription configuration, a local API port, a
 * secret, the urltest tag and a tunnel flag, and returns a patched copy. Results are compared as
 * dump() text, so key order counts, added objects must land at the end, and very large integers
 * must survive unchanged. The input must be left unchanged. Objects or arrays of the wrong JSON
 * shape must raise ConfigTypeError.
 */
#include <gtest/gtest.h>

#include "core/config_patch.h"

using namespace tarn;

namespace {

// Json::parse throws on malformed text, so a typo in a test literal fails the test at once instead
// of feeding a wrong input to prepareConfig.
Json parse(const char* text) { return Json::parse(text); }

}  // namespace

TEST(ConfigPatch, ProducesExactKeysInOrderAndLeavesTheInputAlone) {
  const Json stored = parse(R"({
    "log":{"level":"debug"},
    "inbounds":[{"type":"tun","tag":"tun-in"},{"type":"mixed","listen_port":2080},"junk",{"type":"tun"}],
    "outbounds":[
      {"type":"selector","tag":"proxy","outbounds":["A · X","Авто"],"default":"A · X"},
      {"type":"urltest","tag":"Авто","outbounds":["A · X"],"interval":"3m","tolerance":50},
      {"type":"selector","tag":"other","outbounds":["Авто"]}],
    "experimental":{"clash_api":{"external_controller":"0.0.0.0:9090","secret":"old","external_ui":"ui"},
                    "other":{"n":18446744073709551615}},
    "route":{"final":"proxy","big":9007199254740993}})");
  const std::string before = stored.dump();

  Json out = prepareConfig(stored, 40123, "0123456789abcdef", "Авто", true);

  EXPECT_EQ(stored.dump(), before);
  EXPECT_EQ(out.dump(), parse(R"({
    "log":{"level":"warn","timestamp":true},
    "inbounds":[{"type":"tun","tag":"tun-in","interface_name":"Tarn"},{"type":"mixed","listen_port":2080},"junk",
                {"type":"tun","interface_name":"Tarn"}],
    "outbounds":[
      {"type":"selector","tag":"proxy","outbounds":["A · X","Авто"],"default":"Авто"},
      {"type":"urltest","tag":"Авто","outbounds":["A · X"],"interval":"3m","tolerance":50},
      {"type":"selector","tag":"other","outbounds":["Авто"]}],
    "experimental":{"clash_api":{"external_controller":"127.0.0.1:40123","secret":"0123456789abcdef"},
                    "other":{"n":18446744073709551615},
                    "cache_file":{"enabled":true,"path":"cache.db"}},
    "route":{"final":"proxy","big":9007199254740993}})").dump());
}

// Absent experimental and log objects are appended after the existing keys, experimental first.
// The proxy selector lists only "B", not the tag "A", so it gets no default.
TEST(ConfigPatch, AddsMissingObjectsAtTheEnd) {
  Json out = prepareConfig(parse(R"({"outbounds":[{"type":"selector","tag":"proxy","outbounds":["B"]}]})"), 7,
                           "s", "A", false);
  EXPECT_EQ(out.dump(),
            R"({"outbounds":[{"type":"selector","tag":"proxy","outbounds":["B"]}],)"
            R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:7","secret":"s"},)"
            R"("cache_file":{"enabled":true,"path":"cache.db"}},"log":{"level":"warn","timestamp":true}})");
}

// The flag is false, so no tun entry is named. A default is set only where a proxy selector lists
// the tag: the first lists only "A", and the third has no outbounds array at all.
TEST(ConfigPatch, TunnelNameOnlyWithTheFlagAndEverySelectorHandled) {
  Json out = prepareConfig(parse(R"({"inbounds":[{"type":"tun"}],"outbounds":[
      {"type":"selector","tag":"proxy","outbounds":["A"]},{"type":"selector","tag":"proxy","outbounds":["A","B"]},
      {"type":"selector","tag":"proxy"}]})"),
                           1, "s", "B", false);
  EXPECT_FALSE(out["inbounds"][0].contains("interface_name"));
  EXPECT_FALSE(out["outbounds"][0].contains("default"));
  EXPECT_EQ(out["outbounds"][1]["default"], "B");
  EXPECT_FALSE(out["outbounds"][2].contains("default"));
}

// The root must be an object, experimental an object, inbounds and outbounds arrays, and a
// selector's outbounds an array. Each of these inputs breaks exactly one rule.
TEST(ConfigPatch, WrongShapesAreTypeErrors) {
  for (const char* text : {R"({"experimental":[]})", R"({"experimental":"x"})", R"({"inbounds":{}})",
                           R"({"outbounds":"proxy"})",
                           R"({"outbounds":[{"type":"selector","tag":"proxy","outbounds":"A"}]})", R"([])"}) {
    EXPECT_THROW(prepareConfig(parse(text), 1, "s", "Авто", true), ConfigTypeError) << text;
  }
  // Null is a value, not an absence.
  EXPECT_THROW(prepareConfig(parse(R"({"experimental":null})"), 1, "s", "Авто", true), ConfigTypeError);
}
