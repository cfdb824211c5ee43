// Cutting a page into passages that fit the embedding model's window: runs
// of whole words, each ended at a sentence end where one falls in the last
// part of the window. A page is scored by its best passage.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Words per passage for a model that reads `max_tokens` tokens of a text
// (scholarly English takes about 2 to 3 tokens a word); 0 = the whole text
// is one passage.
size_t passage_words_for(int max_tokens);

// The passages of `text`, in order, at most `max_passages` (the rest of a
// longer page goes into none). An empty or blank text gives no passage; with
// `words` 0 the text (blanks collapsed) is the one passage.
std::vector<std::string> split_passages(const std::string& text, size_t words, size_t max_passages);
