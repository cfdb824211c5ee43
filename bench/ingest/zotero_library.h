// A generated Zotero-shaped library for the ingestion drivers: N items with
// a fixed seed, words drawn from a Zipf-shaped vocabulary (exponent 1, 40,000
// invented words) so that every page holds a few rare words. Every 20th item
// is a folder with a ".zotero-ft-cache" and no PDF: every second of those is
// a linked file whose cache keeps form feeds between pages, the others a
// snapshot cache of one block of text. Of the others, every second holds a
// cache beside its PDF (every fifth of those caches keeps form feeds between
// pages, the rest are one block of text, as Zotero writes them); the rest
// hold a PDF alone. Each item gets a query: the
// two or three words of one of its pages that are rarest in the library.
//
// Header only; no state beyond the returned values.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ingest/bench_service.h"
#include "bench/ingest/plain_pdf.h"

struct LibraryItem {
  std::string key;
  bool has_pdf = true;
  bool has_cache = false;
  bool form_feeds = false;
  std::vector<std::vector<std::string>> pages;  // lines of each page
  std::string query;
};

struct GeneratedLibrary {
  std::vector<LibraryItem> items;
  std::vector<std::string> pdfs;    // paths of the written PDFs
  std::vector<std::string> caches;  // paths of the written caches
  int pdf_pages = 0;                // pages of items with a PDF
  int cache_only_pages = 0;         // pages of items with a cache alone
};

// The text of an item's ".zotero-ft-cache".
inline std::string library_cache_text(const LibraryItem& item) {
  std::string text;
  for (size_t p = 0; p < item.pages.size(); ++p) {
    if (p > 0) text += item.form_feeds ? "\f" : "\n";
    for (const std::string& line : item.pages[p]) text += line + "\n";
  }
  return text;
}

// Generates `item_count` items of `min_pages` to `max_pages` pages (40 lines
// of 12 words) and writes them under `storage` (one folder per item key).
inline GeneratedLibrary generate_zotero_library(int item_count, const std::string& storage, int min_pages = 10,
                                                int max_pages = 20) {
  constexpr int kVocabulary = 40000;
  constexpr int kLinesPerPage = 40;
  constexpr int kWordsPerLine = 12;
  std::mt19937 rng(20261213);
  std::vector<std::string> words;
  for (int i = 0; i < kVocabulary; ++i) {
    std::string word;
    const int length = 4 + static_cast<int>(rng() % 7);
    for (int c = 0; c < length; ++c) word += static_cast<char>('a' + rng() % 26);
    words.push_back(word);
  }
  std::vector<double> cumulative(kVocabulary);
  double sum = 0;
  for (int i = 0; i < kVocabulary; ++i) cumulative[i] = (sum += 1.0 / (i + 1));
  std::uniform_real_distribution<double> uniform(0, sum);

  GeneratedLibrary library;
  std::vector<LibraryItem>& items = library.items;
  items.resize(item_count);
  std::map<std::string, int> page_frequency;
  const int page_span = std::max(1, max_pages - min_pages + 1);
  for (int i = 0; i < item_count; ++i) {
    LibraryItem& item = items[i];
    item.key = bench_item_key("LIB", i);
    item.has_pdf = i % 20 != 19;
    item.has_cache = !item.has_pdf || i % 2 == 0;
    item.form_feeds = item.has_cache && (item.has_pdf ? i % 10 == 0 : i / 20 % 2 == 0);
    item.pages.resize(min_pages + rng() % page_span);
    for (auto& lines : item.pages) {
      std::set<std::string> seen;
      for (int l = 0; l < kLinesPerPage; ++l) {
        std::string line;
        for (int w = 0; w < kWordsPerLine; ++w) {
          const size_t rank = std::lower_bound(cumulative.begin(), cumulative.end(), uniform(rng)) - cumulative.begin();
          const std::string& word = words[std::min<size_t>(rank, kVocabulary - 1)];
          if (w > 0) line += ' ';
          line += word;
          if (seen.insert(word).second) ++page_frequency[word];
        }
        lines.push_back(line);
      }
    }
    (item.has_pdf ? library.pdf_pages : library.cache_only_pages) += static_cast<int>(item.pages.size());
  }
  for (int i = 0; i < item_count; ++i) {
    LibraryItem& item = items[i];
    const auto& page = item.pages[rng() % item.pages.size()];
    std::vector<std::pair<int, std::string>> ranked;
    std::set<std::string> seen;
    for (const std::string& line : page) {
      std::istringstream in(line);
      for (std::string word; in >> word;) {
        if (seen.insert(word).second) ranked.emplace_back(page_frequency[word], word);
      }
    }
    std::sort(ranked.begin(), ranked.end());
    const size_t count = i % 3 == 0 ? 3 : 2;
    for (size_t w = 0; w < count && w < ranked.size(); ++w) item.query += (w > 0 ? " " : "") + ranked[w].second;

    const std::string folder = storage + "/" + item.key;
    std::filesystem::create_directories(folder);
    if (item.has_pdf) {
      write_plain_pdf(folder + "/paper.pdf", item.pages);
      library.pdfs.push_back(folder + "/paper.pdf");
    }
    if (item.has_cache) {
      std::ofstream(folder + "/.zotero-ft-cache", std::ios::binary) << library_cache_text(item);
      library.caches.push_back(folder + "/.zotero-ft-cache");
    }
  }
  return library;
}
