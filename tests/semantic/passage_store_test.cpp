// Passages and their store: pages cut into word windows that end at a
// sentence where they can; passage vectors written, read back as best
// scores after a reopen (8-bit, within 0.01 of the float inner product), a
// torn last record cut off, a later record replacing an earlier one, and a
// page without a word counted as seen by its model.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "semantic/passage_store.h"
#include "semantic/passages.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<float> unit(std::vector<float> v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

TEST(Passages, WindowsOfWordsEndingAtSentences) {
  struct Case {
    std::string text;
    size_t words;
    size_t max_passages;
    std::vector<std::string> passages;
  };
  const Case cases[] = {
      {"", 4, 10, {}},
      {"  \n\t ", 4, 10, {}},
      {"one two\nthree", 0, 10, {"one two three"}},
      {"a b c d e f g h i j", 4, 10, {"a b c d", "e f g h", "i j"}},
      // The window of 4 may end one word early, at "c." (its last quarter).
      {"a b c. d e f g", 4, 10, {"a b c.", "d e f g"}},
      {"a b c d e f g h i j", 4, 2, {"a b c d", "e f g h"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_passages(c.text, c.words, c.max_passages), c.passages) << c.text;
  EXPECT_EQ(passage_words_for(0), 0u);
  EXPECT_EQ(passage_words_for(128), 48u);
}

TEST(PassageStore, BestScoresSurviveReopenAndTornEnd) {
  TempDir dir;
  const uint32_t model = model_hash("model-a");
  const std::vector<float> query = unit({1, 0, 0, 0, 0, 0, 0, 0});
  const std::vector<std::vector<float>> page3 = {unit({0, 1, 0, 0}), unit({0.6f, 0.8f, 0, 0})};
  {
    std::string error;
    auto store = PassageStore::open(dir.path(), error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->put(3, model, page3));
    ASSERT_TRUE(store->put(5, model, {unit({0, 0, 1, 0})}));
    ASSERT_TRUE(store->put(5, model, {unit({0.8f, 0, 0.6f, 0})}));  // replaces the first record of page 5
    ASSERT_TRUE(store->put(7, model, {}));                         // a page without a word
    ASSERT_TRUE(store->put(9, model_hash("model-b"), {unit({1, 0, 0, 0})}));
  }
  // A stop in the middle of a record: a few bytes of a next one.
  std::ofstream(dir.path() + "/passages.bin", std::ios::app | std::ios::binary) << std::string("\x30\x00\x00", 3);
  std::string error;
  auto store = PassageStore::open(dir.path(), error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->pages(), 4u);
  EXPECT_EQ(store->pages_of_model(model), 3u);
  EXPECT_EQ(store->model_of(7), model);
  EXPECT_FALSE(store->model_of(4).has_value());
  const auto scores = store->best_scores({3, 5, 7, 9, 11}, model, query);
  ASSERT_TRUE(scores[0] && scores[1]);
  EXPECT_NEAR(*scores[0], 0.6, 0.01);  // the better of page 3's two passages
  EXPECT_NEAR(*scores[1], 0.8, 0.01);  // page 5's later record
  EXPECT_FALSE(scores[2]);              // no passage
  EXPECT_FALSE(scores[3]);              // another model's vectors
  EXPECT_FALSE(scores[4]);              // never stored
  // The torn bytes were cut: a record appended now reads back.
  ASSERT_TRUE(store->put(11, model, {unit({1, 0, 0, 0})}));
  auto reopened = PassageStore::open(dir.path(), error);
  ASSERT_TRUE(reopened) << error;
  EXPECT_NEAR(*reopened->best_scores({11}, model, query)[0], 1.0, 0.01);
}

}  // namespace
