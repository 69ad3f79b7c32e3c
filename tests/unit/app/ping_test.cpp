/*
 * Exercises PingMeter, which keeps the newest twelve samples, treating an empty, zero or negative
 * value as a miss. From that window it derives a quality class, a loss percentage, the latest
 * answer and the run of trailing misses. pingText turns a meter into the status line.
 */
#include <gtest/gtest.h>

#include "core/ping.h"

using namespace tarn;

namespace {

// Feeds the samples to a fresh meter in order.
PingMeter meterOf(std::initializer_list<std::optional<int>> samples) {
  PingMeter m;
  for (auto s : samples) m.add(s);
  return m;
}

std::vector<std::optional<int>> repeat(int n, std::optional<int> v) { return std::vector<std::optional<int>>(n, v); }

}  // namespace

TEST(PingMeter, QualityTextAndLoss) {
  struct Case {
    const char* name;
    std::vector<std::optional<int>> samples;
    LinkQuality quality;
    int loss;
    const char* text;
  };
  // Twelve answers then two misses: the window drops the oldest two answers, so loss is 2 of 12,
  // shown as 17. Two misses in a row mean down.
  auto twelveThenTwoMisses = repeat(12, 100);
  twelveThenTwoMisses.insert(twelveThenTwoMisses.end(), {std::nullopt, std::nullopt});
  // Ten answers with misses inserted at positions 3 and 7 give 12 samples. Loss is again 2 of 12,
  // 17%, but the misses are not consecutive, so the quality is unstable rather than down.
  auto twoMissesInWindow = repeat(10, 120);
  twoMissesInWindow.insert(twoMissesInWindow.begin() + 3, std::nullopt);
  twoMissesInWindow.insert(twoMissesInWindow.begin() + 7, std::nullopt);
  // One trailing miss gives noAnswer, 1 of 4 = 25%. An answer after a miss gives unstable, 1 of 5
  // = 20%, and the text shows the newest answer. Under 200 ms is good, 200–449 fair and 450 or
  // more slow. {100, 0, -5} ends in two misses, 2 of 3 = 67%. A lone miss in twelve, 8%, stays
  // good. With two samples loss reads 0.
  const Case cases[] = {
      {"empty", {}, LinkQuality::checking, 0, "Проверяю связь…"},
      {"12 answers then 2 misses", twelveThenTwoMisses, LinkQuality::down, 17, "Нет связи с сервером"},
      {"single miss after answers", {100, 100, 100, std::nullopt}, LinkQuality::noAnswer, 25,
       "Нет ответа, проверяю ещё раз…"},
      {"answer after a miss", {100, 100, 100, std::nullopt, 90}, LinkQuality::unstable, 20, "90 мс · потери 20%"},
      {"two samples, one miss", {std::nullopt, 80}, LinkQuality::good, 0, "80 мс · отлично"},
      {"199 ms", repeat(100, 199), LinkQuality::good, 0, "199 мс · отлично"},
      {"200 ms", repeat(100, 200), LinkQuality::fair, 0, "200 мс · нормально"},
      {"449 ms", repeat(5, 449), LinkQuality::fair, 0, "449 мс · нормально"},
      {"450 ms", repeat(100, 450), LinkQuality::slow, 0, "450 мс · медленно"},
      {"two misses of twelve", twoMissesInWindow, LinkQuality::unstable, 17, "120 мс · потери 17%"},
      {"zero and negative are misses", {100, 0, -5}, LinkQuality::down, 67, "Нет связи с сервером"},
      {"one miss in 12 is below 15%", [] {
         auto v = repeat(11, 150);
         v.insert(v.begin(), std::nullopt);
         return v;
       }(), LinkQuality::good, 8, "150 мс · отлично"},
  };
  for (const auto& c : cases) {
    PingMeter m;
    for (auto s : c.samples) m.add(s);
    EXPECT_EQ(m.quality(), c.quality) << c.name;
    EXPECT_EQ(m.lossPercent(), c.loss) << c.name;
    EXPECT_EQ(pingText(m).toStdString(), c.text) << c.name;
  }
}

// Samples 10 to 140 in steps of 10 leave 30 to 140 in the window. The miss count covers only
// trailing misses and an answer resets it to 0. reset clears both the samples and the current
// value.
TEST(PingMeter, KeepsTheNewestTwelveAndCountsMissesInARow) {
  PingMeter m;
  for (int i = 1; i <= 14; ++i) m.add(i * 10);
  auto samples = m.samples();
  ASSERT_EQ(samples.size(), 12u);
  EXPECT_EQ(samples.front(), 30);
  EXPECT_EQ(samples.back(), 140);
  m.add(std::nullopt);
  m.add(0);
  EXPECT_EQ(m.misses(), 2);
  m.add(50);
  EXPECT_EQ(m.misses(), 0);
  EXPECT_EQ(m.current(), 50);
  m.reset();
  EXPECT_TRUE(m.samples().empty());
  EXPECT_EQ(m.current(), std::nullopt);
  EXPECT_EQ(meterOf({std::nullopt}).misses(), 1);
}
