#include "MobrelConnectorKit/runtime/stable_sort.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

// Newest first with ties in arrival order, as the task and session lists sort: enough equal
// keys that an unstable sort would mix them up (std::sort switches from insertion sort above
// 16 elements).
TEST(StableSortTest, EqualElementsKeepTheirOrder) {
  std::vector<std::pair<int, int>> items;
  for (int i = 0; i < 200; ++i) items.emplace_back((i * 7) % 5, i);
  stableSort(items, [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 1; i < items.size(); ++i) {
    const auto& [key, position] = items[i];
    ASSERT_GE(items[i - 1].first, key) << i;
    if (items[i - 1].first == key) ASSERT_LT(items[i - 1].second, position) << i;
  }
  EXPECT_EQ(items.size(), 200u);
}

TEST(StableSortTest, MovesElementsThatCannotBeCopied) {
  std::vector<std::unique_ptr<std::string>> items;
  for (const char* text : {"b", "a", "b", "a"}) items.push_back(std::make_unique<std::string>(text));
  const auto* firstB = items[0].get();
  stableSort(items, [](const auto& a, const auto& b) { return *a < *b; });
  std::vector<std::string> texts;
  for (const auto& item : items) texts.push_back(*item);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "a", "b", "b"}));
  EXPECT_EQ(items[2].get(), firstB);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::kit
