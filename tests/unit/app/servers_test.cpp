/*
 * Covers the server helpers. Tags split at their last " · " into label and protocol. serverGroups
 * groups the first "proxy" selector's text members by label, skipping "Авто". pickTag turns
 * preferences and delays into an outbound tag. serverName and serverBadge derive display text, and
 * groupDelay gives a group's delay. ServerPrefs round-trips through JSON and a file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/servers.h"
#include "tarn/platform/files.h"

using namespace tarn;
namespace fs = std::filesystem;

namespace {

// Builds a config with a direct outbound and a "proxy" selector whose members are the given tags,
// in order.
Json selectorConfig(std::vector<std::string> tags) {
  Json members = Json::array();
  for (auto& t : tags) members.push_back(t);
  return Json{{"outbounds", Json::array({Json{{"type", "direct"}, {"tag", "direct"}},
                                         Json{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members}}})}};
}

ServerPrefs manual(std::optional<std::string> label, std::optional<std::string> protocol = std::nullopt) {
  return ServerPrefs{ServerMode::manual, std::move(label), std::move(protocol)};
}

}  // namespace

TEST(Servers, TagRules) {
  struct Case {
    const char* tag;
    const char* label;
    const char* protocol;
  };
  // Only the last " · " splits, so "City · Extra · X" keeps "City · Extra" as its label. A tag
  // without the separator is all label with an empty protocol, and either side may come out empty.
  const Case cases[] = {
      {"🇩🇪 Берлин · VLESS", "🇩🇪 Берлин", "VLESS"},
      {"City · Extra · X", "City · Extra", "X"},
      {"Plain", "Plain", ""},
      {"A·B", "A·B", ""},  // no blanks around the dot: not a separator
      {" · X", "", "X"},
      {"A · ", "A", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(labelOf(c.tag), c.label) << c.tag;
    EXPECT_EQ(protocolName(c.tag), c.protocol) << c.tag;
  }
}

TEST(Servers, GroupsInSelectorOrderWithoutAuto) {
  // "A · Z" comes after B yet still joins group A; groups follow the order in which each label
  // first appears, and "Авто" is left out.
  auto groups = serverGroups(selectorConfig({"A · X", "A · Y", "Авто", "B · X", "A · Z"}));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].label, "A");
  EXPECT_EQ(groups[0].tags, (std::vector<std::string>{"A · X", "A · Y", "A · Z"}));
  EXPECT_EQ(groups[1].label, "B");
  EXPECT_EQ(groups[1].tags, std::vector<std::string>{"B · X"});
}

TEST(Servers, GroupsOfOddShapesAreEmptyOrSkipJunk) {
  // Missing outbounds, outbounds that are not an array, a selector with another tag, a proxy
  // without members, and a top-level array all yield no groups.
  for (const char* text : {R"({})", R"({"outbounds":{}})", R"({"outbounds":[{"type":"selector","tag":"other",
                            "outbounds":["A"]}]})",
                           R"({"outbounds":[{"type":"selector","tag":"proxy"}]})", R"([])"}) {
    EXPECT_TRUE(serverGroups(Json::parse(text)).empty()) << text;
  }
  // Only the first "proxy" selector counts; non-text members are dropped.
  auto groups = serverGroups(Json::parse(R"({"outbounds":[{"type":"selector","tag":"proxy","outbounds":[1,"A · X",null]},
      {"type":"selector","tag":"proxy","outbounds":["B · X"]}]})"));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].tags, std::vector<std::string>{"A · X"});
}

TEST(Servers, PickTag) {
  const auto groups = serverGroups(selectorConfig({"A · X", "A · Y", "A · Z", "B · X"}));
  struct Case {
    const char* name;
    ServerPrefs prefs;
    Delays delays;
    const char* expected;
  };
  // Auto mode, a missing label or an unknown label give "Авто". Inside a group, a matching
  // protocol beats any delay. Otherwise the lowest positive delay wins, with zero, negative and
  // missing delays ignored. Without a positive delay the first tag wins, and a tie goes to the tag
  // earlier in selector order, "A · Y" before "A · Z".
  const Case cases[] = {
      {"auto mode", ServerPrefs{ServerMode::automatic, "A", "X"}, {}, "Авто"},
      {"manual without label", manual(std::nullopt), {}, "Авто"},
      {"unknown label", manual("Gone"), {}, "Авто"},
      {"fastest", manual("A"), {{"A · X", 120}, {"A · Y", 80}}, "A · Y"},
      {"no delays: first", manual("A"), {}, "A · X"},
      {"zero delays: first", manual("A"), {{"A · X", 0}, {"A · Y", 0}}, "A · X"},
      {"tie keeps order", manual("A"), {{"A · Z", 50}, {"A · Y", 50}}, "A · Y"},
      {"negative ignored", manual("A"), {{"A · X", -1}, {"A · Z", 300}}, "A · Z"},
      {"protocol wins over delay", manual("A", "Y"), {{"A · X", 10}, {"A · Y", 500}}, "A · Y"},
      {"unknown protocol: fastest", manual("A", "Q"), {{"A · X", 90}, {"A · Z", 30}}, "A · Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(pickTag(c.prefs, groups, c.delays), c.expected) << c.name;
}

TEST(Servers, NameAndBadge) {
  struct Case {
    const char* text;
    const char* name;
    const char* badge;
  };
  // Only a leading emoji is split off, and then the name is trimmed. Without one, the name is
  // returned unchanged and the badge is the first two letters, uppercased, with non-letters
  // skipped. No letters give "•". Cyrillic counts, ё included, while Ü and ï are skipped, so
  // "Ünïcode" gives "NC".
  const Case cases[] = {
      {"🇩🇪 Берлин", "Берлин", "🇩🇪"},
      {"🇩🇪  Берлин  ", "Берлин", "🇩🇪"},
      {"🌍 World", "World", "🌍"},
      {"❤️ Love", "❤️ Love", "LO"},  // U+2764 is below U+1F300: not a leading emoji
      {"🏳️ Flag", "Flag", "🏳️"},     // pictograph with variation selector 16
      {"🇩 Half", "🇩 Half", "HA"},  // a lone regional indicator lies below U+1F300: no emoji
      {"  new york ", "  new york ", "NE"},
      {"new york", "new york", "NE"},
      {"москва", "москва", "МО"},
      {"ёлки", "ёлки", "ЁЛ"},
      {"1 x", "1 x", "X"},
      {"12345", "12345", "•"},
      {"", "", "•"},
      {"Ünïcode", "Ünïcode", "NC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serverName(c.text), c.name) << c.text;
    EXPECT_EQ(serverBadge(c.text), c.badge) << c.text;
  }
}

// Result is the smallest positive delay among the group's own tags; zero entries and tags of other
// groups are ignored, and with none left the result is empty.
TEST(Servers, GroupDelay) {
  ServerGroup g{"A", {"A · X", "A · Y", "A · Z"}};
  EXPECT_EQ(groupDelay(g, {{"A · X", 0}, {"A · Y", 140}, {"A · Z", 90}}), 90);
  EXPECT_EQ(groupDelay(g, {{"A · X", 0}, {"B · X", 10}}), std::nullopt);
  EXPECT_EQ(groupDelay(g, {}), std::nullopt);
}

TEST(ServerPrefs, FileFormatAndCopyWith) {
  ServerPrefs p = manual("🇩🇪 Берлин", "VLESS");
  EXPECT_EQ(p.toJson().dump(), R"({"mode":"manual","label":"🇩🇪 Берлин","protocol":"VLESS"})");
  EXPECT_EQ(ServerPrefs{}.toJson().dump(), R"({"mode":"auto","label":null,"protocol":null})");
  EXPECT_EQ(ServerPrefs::fromJson(p.toJson()), p);
  // Mode matching is case-sensitive: "MANUAL" is not recognised and the whole object decodes to
  // the defaults.
  EXPECT_EQ(ServerPrefs::fromJson(Json::parse(R"({"mode":"MANUAL"})")), ServerPrefs{});

  // Fields left out of copyWith keep their values; clearProtocol drops the protocol even though
  // label is being set at the same time.
  auto kept = p.copyWith({.mode = ServerMode::automatic});
  EXPECT_EQ(kept, (ServerPrefs{ServerMode::automatic, "🇩🇪 Берлин", "VLESS"}));
  auto relabelled = p.copyWith({.label = "B", .clearProtocol = true});
  EXPECT_EQ(relabelled, manual("B"));
}

// load returns the defaults for a missing file and for any malformed text, including a wrong field
// type, and leaves the file as it was. save replaces the file with compact JSON. The directory
// name carries the process id.
TEST(ServerPrefs, LoadFallsBackToAutoAndSaveReplaces) {
  auto dir = fs::temp_directory_path() / ("tarn-prefs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto file = dir / "servers.json";
  EXPECT_EQ(ServerPrefs::load(file), ServerPrefs{});  // missing
  for (const char* text : {"", "not json", "[]", R"({"mode":"manual","label":5})",
                           R"({"mode":"manual","label":"A","protocol":[]})", "\xff\xfe{}"}) {
    platform::writeFileAtomic(file, text);
    EXPECT_EQ(ServerPrefs::load(file), ServerPrefs{}) << text;
    EXPECT_EQ(platform::readFile(file), text);  // the bad file stays until the next save
  }
  manual("A", "X").save(file);
  EXPECT_EQ(ServerPrefs::load(file), manual("A", "X"));
  EXPECT_EQ(platform::readFile(file), R"({"mode":"manual","label":"A","protocol":"X"})");
  fs::remove_all(dir);
}
