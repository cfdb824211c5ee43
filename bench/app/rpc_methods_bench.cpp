// Library query methods in process: pushes a generated group library through
// "indexGroupData" (so its items also land in the general full-text index),
// seals the index, then times the read methods through the JSON-RPC
// dispatcher. Usage: rpc_methods_bench [items] (default 5000); the group
// store is written under a temporary root that is removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/app/library_words.h"
#include "rpc/rpc_endpoint.h"
#include "base/settings.h"
#include "text_search/inverted_index.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using bench_words::kWords;
using bench_words::words;

// Parameters are built outside the timed span, and each response is thrown away. The percentiles
// are nearest-rank on the sorted samples: 200 runs give p50 at index 100 and p95 at index 190, and
// 20 runs give index 10 and index 19.
void time_method(const char* name, int runs, const std::function<json()>& params_of, const char* method) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    json params = params_of();
    const auto start = Clock::now();
    quirewise_rpc::dispatch(method, params);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s runs %4d  p50 %8.3f ms  p95 %8.3f ms  max %8.3f ms\n", name, runs, ms[ms.size() / 2],
              ms[ms.size() * 95 / 100], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const std::string root = std::filesystem::temp_directory_path() / ("rpc_methods_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  local_llm_root_dir = root;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("rpc_methods_bench: %d group items of 8 title words and 300 abstract words\n", items);

  std::mt19937 rng(7);
  const std::string group = "zotero-group:bench";
  // Each batch is its own dispatch, so the rate printed below includes per-call overhead. For
  // example, 5000 items take 20 calls.
  const int batch = 250;
  const auto start = Clock::now();
  for (int first = 0; first < items; first += batch) {
    json list = json::array();
    for (int i = first; i < std::min(items, first + batch); ++i) {
      // Each item gets one creator, whose last name is B followed by i; one tag that cycles
      // through the vocabulary; and one of 20 collections, C0 to C19.
      list.push_back(json{{"key", "K" + std::to_string(i)},
                          {"title", words(rng, 8)},
                          {"abstractNote", words(rng, 300)},
                          {"creators", json::array({json{{"firstName", "A"}, {"lastName", "B" + std::to_string(i)}}})},
                          {"tags", json::array({kWords[i % kWords.size()]})},
                          {"collections", json::array({"C" + std::to_string(i % 20)})}});
    }
    quirewise_rpc::dispatch("indexGroupData", json{{"source", group}, {"items", list}});
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("indexGroupData (batches of %d): %.2f s, %.0f items/s\n", batch, seconds, items / seconds);
  // Sealing the index makes the items searchable through the "zotero" source.
  mydocs_text_index().commit();
  // The realtime seal may still be cutting the last pages: wait until every
  // item is searchable.
  for (int wait = 0; wait < 400 && mydocs_text_index().getView().totalDocs < items; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Prints the passage count for K0 as a check that the index answers before timing starts.
  const json sample = quirewise_rpc::dispatch("searchPassages", json{{"source", "zotero"}, {"docId", "K0"}, {"query", "neural protein"}});
  std::printf("searchPassages sample: %zu passages of K0\n", sample["passages"].size());

  // Keys are drawn from K0 to K(items-1), the same keys that were pushed above.
  auto any_key = [&] { return "K" + std::to_string(rng() % items); };
  auto any_query = [&] { return kWords[rng() % kWords.size()] + std::to_string(rng() % 500); };
  // The "zotero" source searches the general index that the group items also landed in, while the
  // group source searches the group's own store; the group methods get fewer runs.
  time_method("search library k=10", 200, [&] { return json{{"source", "zotero"}, {"targets", {"items"}}, {"query", any_query()}}; }, "search");
  time_method("search group k=10", 20, [&] { return json{{"source", group}, {"targets", {"items"}}, {"query", any_query()}}; }, "search");
  time_method("searchPassages library", 200, [&] {
    return json{{"source", "zotero"}, {"docId", any_key()}, {"query", kWords[rng() % kWords.size()] + " " + kWords[rng() % kWords.size()]}};
  }, "searchPassages");
  time_method("getItem library (cached)", 200, [&] { return json{{"source", "zotero"}, {"id", any_key()}}; }, "getItem");
  time_method("getItem group", 20, [&] { return json{{"source", group}, {"id", any_key()}}; }, "getItem");
  time_method("getContent library", 50, [&] { return json{{"source", "zotero"}, {"id", any_key()}}; }, "getContent");
  time_method("listTags library", 20, [&] { return json{{"source", "zotero"}}; }, "listTags");
  time_method("getCitation group bibtex", 20, [&] { return json{{"source", group}, {"id", any_key()}, {"format", "bibtex"}}; }, "getCitation");

  // The error_code overload keeps a failed removal from throwing.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::fflush(stdout);
  std::_Exit(0);  // the index threads of the process-wide indexes are never joined
}
