/*
 * Turns the JSON bodies of "/add", "/search" and "/searchContext" into answer envelopes. "/add"
 * validates the key and the pages, then hands them to `accept_add_batch` and answers success only
 * after it accepts them. The two search routes go through `timed_answer`, which parses the body,
 * starts the clock and turns any exception thrown while reading the request into a 407. "/search"
 * embeds the query itself and ranks raw engine hits by page-text length; "/searchContext" reads
 * keys and fusion settings, delegates to `search_context` and maps its status to a message. Every
 * answer carries a "Code"; successful search answers also carry "Cost" and "EmbeddingCost".
 */
#include "semantic/vector_routes.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/json_numbers.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/settings.h"
#include "base/thread_pool.h"
#include "semantic/add_batches.h"
#include "semantic/embedding_service.h"
#include "semantic/semantic_state.h"
#include "semantic/page_embedding.h"
#include "semantic/context_search.h"
#include "semantic/vector_retrieval.h"
#include "text_search/field_search.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A "topn" larger than this is refused: the engine would be asked for
// twice as many hits, each with its whole page text.
constexpr int kMaxTopN = 10000;

// Whole milliseconds, truncated: 1.9 ms gives "1 ms".
std::string elapsed_ms(Clock::time_point from, Clock::time_point to) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count()) + " ms";
}

// A request without "topn" gets 10.
int read_topn(const json& request) {
  if (!request.contains("topn")) return 10;
  // Read without wrapping: 2^32 + 1 or true must not become 1.
  const std::optional<int32_t> topn = json_integer<int32_t>(request.at("topn"));
  // Anything outside 1 to kMaxTopN, e.g. 0 or 10001, throws, and `timed_answer` turns that into a
  // 407 carrying the range text.
  if (!topn || *topn < 1 || *topn > kMaxTopN) throw std::invalid_argument(whole_number_range_text("topn", 1, kMaxTopN));
  return *topn;
}

// An error raised while reading the request: its text is the answer's
// "Message", printed and logged.
json failure(int code, const std::string& message) {
  // The warning goes to the console and the log, and the same text becomes the envelope's message.
  print_console_line(ConsoleStream::kOutput, message, spdlog::level::warn);
  return rest_envelope(code, message);
}

// A row of the "/search" ranking (longest page text first).
struct ResultItem {
  std::string source;
  // -1 when "page_no" was not asked for or the hit has none; such rows are dropped from the
  // answer.
  int32_t page_no = -1;
  // Stays 0 unless "page_content" was asked for and present, so without it every row ties in the
  // sort.
  int32_t page_content_len = 0;
  // Position of the row's hit in the engine's list, used to reach the hit again after sorting.
  int32_t result_index = -1;
  // Set to `kPageContentIndex` only when page text was kept; a negative value means the answer
  // gets empty content.
  int32_t field_index = -1;
};

// The fields "/search" reads, in the engine's order "page_no:page_content:source".
constexpr unsigned kSearchFields = kPageNoField | kPageContentField | kSourceField;
// Only compared against zero, as a flag that the hit's page text is to be copied.
constexpr int32_t kPageContentIndex = 1;

// Strictly greater, so with stable_sort rows of equal length keep the engine's hit order.
bool compare_page_content_len(const ResultItem& a, const ResultItem& b) {
  return a.page_content_len > b.page_content_len;
}

json search_answer(const json& request, Clock::time_point started) {
  if (!request.is_object() || !request.contains("key")) return rest_envelope(400, "key field is required!");
  if (!request.contains("query")) return rest_envelope(401, "query field is required!");
  // A non-string "key" or "query" makes get throw, which answers 407.
  const std::string key = request.at("key").get<std::string>();
  const std::string query = request.at("query").get<std::string>();
  const int topn = read_topn(request);
  std::set<std::string> show_fields;
  if (request.contains("show_fields")) {
    // Non-string entries are compared by their JSON text, e.g. the number 5 becomes "5", which
    // names no field.
    for (const auto& field : request.at("show_fields"))
      show_fields.insert(field.is_string() ? field.get<std::string>() : field.dump());
  }

  const VectorTable* table = semantic_state().vector_engine().find(key);
  if (table == nullptr) return rest_envelope(402, "vdb engine not exist!");
  if (!semantic_state().is_embedding_server_ok) return rest_envelope(403, "embedding server not ready!");
  std::optional<std::vector<float>> vector = embed_query(query);
  // Taken whether or not embedding succeeded; it marks the end of the embedding call for
  // "EmbeddingCost".
  const Clock::time_point embedded = Clock::now();
  if (!vector) return rest_envelope(405, "not get result from embedding server!");

  // Twice `topn` hits are requested by L2 distance within a wide score window, e.g. topn 10 asks
  // for 20; the ranking below cuts them back to 10.
  const StatusOr<VectorHits> found = table->search(*vector, 2 * topn, VectorMetric::kL2,
                                                   ScoreWindow{-999.0, 9999999.0}, kSearchFields);
  if (!found.ok()) return rest_envelope(500, "internal search error!");

  json answer = {{"Code", 200}};
  // Without a total the answer holds only "Code" and the two costs: no "Total", "ResultSize" or
  // "ResultItems".
  if (found.value().total) {
    const std::vector<VectorHit>& hits = found.value().hits;
    answer["Total"] = *found.value().total;
    std::vector<ResultItem> rows;
    for (size_t r = 0; r < hits.size(); ++r) {
      const VectorHit& hit = hits[r];
      ResultItem row;
      row.result_index = static_cast<int32_t>(r);
      if (show_fields.count("source") != 0 && hit.source) row.source = *hit.source;
      if (show_fields.count("page_no") != 0 && hit.page_no) row.page_no = *hit.page_no;
      if (show_fields.count("page_content") != 0 && hit.page_content) {
        row.page_content_len = static_cast<int32_t>(hit.page_content->size());
        row.field_index = kPageContentIndex;
      }
      rows.push_back(std::move(row));
    }
    // Longest page text first: hits with lengths 50, 120, 50 come out as 120, then the first 50,
    // then the second.
    std::stable_sort(rows.begin(), rows.end(), compare_page_content_len);
    // Stays null until the first push_back makes it an array, so with nothing kept "ResultItems"
    // is null and "ResultSize" is 0.
    json items = nullptr;
    // The cut to `topn` comes before the page_no check, so fewer than `topn` items can be
    // returned.
    const size_t kept = std::min(rows.size(), static_cast<size_t>(topn));
    for (size_t i = 0; i < kept; ++i) {
      const ResultItem& row = rows[i];
      // Rows without a page number (not requested in "show_fields", or missing from the hit) are
      // skipped here.
      if (row.page_no < 0) continue;
      const VectorHit& hit = hits[row.result_index];
      const std::string content = row.field_index >= 0 ? *hit.page_content : std::string();
      json fields = json::array({{{"Name", "source"}, {"Value", row.source}},
                                 {{"Name", "page_no"}, {"Value", row.page_no}},
                                 {{"Name", "page_content"}, {"Value", content}}});
      items.push_back({{"Score", hit.score}, {"Fields", std::move(fields)}});
    }
    answer["ResultSize"] = items.is_null() ? 0 : static_cast<int>(items.size());
    answer["ResultItems"] = std::move(items);
  }
  answer["Cost"] = elapsed_ms(started, Clock::now());
  // Counts from the start of the request, so reading and parsing the body are included with the
  // embedding call.
  answer["EmbeddingCost"] = elapsed_ms(started, embedded);
  return answer;
}

SearchFilters key_filter(const std::string& keys) {
  SearchFilters filters;
  // No keys means no filter at all.
  if (keys.empty()) return filters;
  std::vector<std::string> pieces;
  std::istringstream in(keys);
  std::string piece;
  while (std::getline(in, piece, ':')) pieces.push_back(piece);
  filters["key"] = std::move(pieces);
  return filters;
}

// An optional "fusion" object ({"method": "full_text" | "sum" | "rrf" |
// "paper", "weight", "page_weight", "second_pages", "vector_depth",
// "explain"}) replaces the default fusion for one request: the benchmark
// compares methods and weights through it.
FusionSettings read_fusion(const json& request) {
  // Fields the object leaves out keep their default values.
  FusionSettings settings = default_fusion_settings();
  auto it = request.find("fusion");
  if (it == request.end()) return settings;
  if (!it->is_object()) throw std::invalid_argument("fusion must be an object");
  if (it->contains("method")) {
    // A non-string "method" makes get throw; an unknown name throws below. Either way the route
    // answers 407.
    const std::optional<FusionMethod> method = fusion_method_named(it->at("method").get<std::string>());
    if (!method) throw std::invalid_argument("fusion method must be full_text, sum, rrf or paper");
    settings.method = *method;
  }
  auto share = [&it](const char* name, double& value) {
    if (!it->contains(name)) return;
    value = it->at(name).get<double>();
    // Written as a negated range test, so any value outside 0 to 1, e.g. 1.5, throws.
    if (!(value >= 0.0 && value <= 1.0)) throw std::invalid_argument(std::string("fusion ") + name + " must be from 0 to 1");
  };
  share("weight", settings.weight);
  share("page_weight", settings.page_weight);
  // get<bool> throws when "explain" is not a boolean.
  if (it->contains("explain")) settings.explain = it->at("explain").get<bool>();
  if (it->contains("second_pages")) {
    // Read with `json_integer` like "topn", so a value the helper does not accept as an integer is
    // refused rather than converted.
    const std::optional<int32_t> second = json_integer<int32_t>(it->at("second_pages"));
    if (!second || *second < 0 || *second > 100)
      throw std::invalid_argument("fusion second_pages must be from 0 to 100");
    settings.second_pages = *second;
  }
  if (it->contains("vector_depth")) {
    const std::optional<int32_t> depth = json_integer<int32_t>(it->at("vector_depth"));
    if (!depth || *depth < 1 || *depth > 2000)
      throw std::invalid_argument("fusion vector_depth must be from 1 to 2000");
    settings.vector_depth = *depth;
  }
  return settings;
}

json search_context_answer(const json& request, Clock::time_point started) {
  if (!request.is_object() || !request.contains("query")) return rest_envelope(401, "query field is required!");
  const std::string query = request.at("query").get<std::string>();
  const int topn = read_topn(request);
  // "is_private" must be a boolean when present, otherwise get throws and the route answers 407.
  const bool is_private = request.contains("is_private") && request.at("is_private").get<bool>();
  const std::string keys = request.contains("keys") ? request.at("keys").get<std::string>() : std::string();
  const SearchFilters filters = key_filter(keys);
  const FusionSettings fusion = read_fusion(request);

  ContextAnswer found = search_context(query, is_private, topn, filters, fusion);
  std::string message;
  switch (found.status) {
    case RetrievalStatus::kOk:
      break;
    case RetrievalStatus::kNoTable:
      message = "vdb engine not exist!";
      break;
    case RetrievalStatus::kServerNotReady:
      message = "Embedding server not ready!";
      break;
    case RetrievalStatus::kEmbeddingFailed:
      message = "not get result from embedding server!";
      break;
    case RetrievalStatus::kSearchFailed:
      message = "vdb search error!";
      break;
  }
  if (!message.empty()) {
    // Only the not-ready case is printed to standard error; the other failures are only logged.
    if (found.status == RetrievalStatus::kServerNotReady) {
      print_console_line(ConsoleStream::kError, "embedding server not ready!", spdlog::level::warn, "searchContext: ");
    } else {
      log_warn("searchContext: {}", message);
    }
    // Failures still answer Code 200 with the message and whatever context was found, and carry no
    // costs.
    json answer = rest_envelope(200, message);
    answer["Context"] = std::move(found.context);
    return answer;
  }
  json answer = {{"Code", 200}};
  answer["Context"] = std::move(found.context);
  // "Candidates" appears only when `search_context` filled it in.
  if (!found.candidates.is_null()) answer["Candidates"] = std::move(found.candidates);
  answer["Cost"] = elapsed_ms(started, Clock::now());
  // Measured up to `found.embedded_at`, the moment `search_context` recorded for its embedding
  // reply.
  answer["EmbeddingCost"] = elapsed_ms(started, found.embedded_at);
  return answer;
}

// Runs a search route's logic on the parsed body, timed from now; an error
// raised while reading the request answers 407 with its text.
json timed_answer(const std::string& body, json (*answer)(const json&, Clock::time_point)) {
  const Clock::time_point started = Clock::now();
  try {
    // A body that is not valid JSON also throws here and is answered with 407.
    return answer(json::parse(body), started);
  } catch (const std::exception& e) {
    return failure(407, e.what());
  }
}

}  // namespace

json add_route_answer(const std::string& body) {
  try {
    // Unlike the search routes, any exception in "/add", parse errors included, answers 402.
    const json request = json::parse(body);
    if (!request.is_object() || !request.contains("key")) return rest_envelope(400, "key field is required!");
    const std::string key = request.at("key").get<std::string>();
    if (!is_valid_table_key(key))
      return rest_envelope(400, "key must be 1 to 128 ASCII letters, digits, '-', '_' or '.' (not \".\" or \"..\")");
    if (!request.contains("files")) return rest_envelope(401, "files field is required!");
    const json& files = request.at("files");
    // A "files" value that is not an array is acknowledged as success without storing anything.
    if (!files.is_array()) return rest_envelope(200, "Add document successfully!");
    CheckedPages checked = check_add_pages(files);
    // A refusal rejects the whole request with 402; single junk pages are only counted in
    // `skipped`.
    if (!checked.refusal.empty()) return failure(402, checked.refusal);
    // One line per request, however many pages were junk.
    if (checked.skipped > 0)
      log_warn("/add {}: {} of {} pages skipped (pageContent, metadata.id, page_no or source missing or mistyped)",
               key, checked.skipped, files.size());
    // A request whose pages were all skipped still answers success.
    if (checked.pages.empty()) return rest_envelope(200, "Add document successfully!");
    // Without the embedding program no page can ever be embedded in this run.
    if (vector_tables_are_open() && !semantic_state().is_embedding_package_downloaded)
      return failure(403, "embedding server not ready!");
    // Acknowledged only once the pages are in the journal: they are stored
    // even when the process dies before the shared pool gets to them.
    std::string error;
    // A failure to accept the batch answers 402 with the reason `accept_add_batch` gives.
    if (!accept_add_batch(key, std::move(checked.pages), error)) return failure(402, error);
    return rest_envelope(200, "Add document successfully!");
  } catch (const std::exception& e) {
    return failure(402, e.what());
  }
}

json search_route_answer(const std::string& body) { return timed_answer(body, search_answer); }

json search_context_route_answer(const std::string& body) { return timed_answer(body, search_context_answer); }
