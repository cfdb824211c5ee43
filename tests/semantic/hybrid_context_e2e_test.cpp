// "/searchContext" on a running service whose embedding server is a fake on
// loopback that maps words to concepts: a paraphrase that shares no word
// with its page is found through the vector side, a keyword question
// through the full-text side, a German question keeps the full-text
// ranking; when the server changes its model, every stored page is
// embedded again in the background ("indexStatus" shows it) while the
// searches go on answering. A collection agent task's context takes the
// vector side's pages from the floor the model declares.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "tests/agent/fake_provider.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

// Eight numbers per text: one axis per concept, a small shared one for
// every other word. Model "concept-b" puts the concepts on other axes, so
// vectors of the two models do not match each other. Like a real encoder,
// it reads only the first words of a text (its window, `kWindowWords`).
class ConceptServer {
 public:
  ConceptServer() : port_(free_tcp_port()) {
    server_.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
      const json entry = {{"id", model()}, {"dimensions", 8}, {"max_tokens", kWindowWords}, {"score_floor", nullptr}};
      res.set_content(json{{"data", json::array({entry})}}.dump(), "application/json");
    });
    server_.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      const json body = json::parse(req.body);
      json vectors = json::array();
      const bool b = second_model_;
      for (const auto& text : body.at("input")) {
        vectors.push_back(embed(text.get<std::string>(), b));
        ++(b ? embedded_b_ : embedded_a_);
      }
      res.set_content(json{{"embeddings", vectors}, {"model", model()}}.dump(), "application/json");
    });
    thread_ = std::thread([this] { server_.listen("127.0.0.1", port_); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~ConceptServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  void use_second_model() { second_model_ = true; }
  int embedded_by_second_model() const { return embedded_b_; }

 private:
  std::string model() const { return second_model_ ? "concept-b" : "concept-a"; }

  static constexpr int kWindowWords = 64;

  static std::vector<float> embed(const std::string& text, bool second_model) {
    static const std::map<std::string, int> concepts = {
        {"cats", 0},   {"cat", 0},      {"kitten", 0},  {"feline", 0},    {"pets", 0},   {"sleep", 0},
        {"nap", 0},    {"ocean", 1},    {"sea", 1},     {"marine", 1},    {"currents", 1}, {"xylophone", 2},
        {"recital", 2}, {"wooden", 2},  {"verteilung", 3}, {"daten", 3}};
    std::vector<float> v(8, 0.0f);
    std::string word;
    int words_read = 0;
    auto end_word = [&] {
      if (word.empty()) return;
      if (++words_read > kWindowWords) {
        word.clear();
        return;
      }
      auto it = concepts.find(word);
      if (it == concepts.end()) {
        v[7] += 0.05f;
      } else {
        v[second_model ? (it->second + 4) % 7 : it->second] += 1.0f;
      }
      word.clear();
    };
    for (unsigned char c : text) {
      if (std::isalpha(c)) {
        word.push_back(static_cast<char>(std::tolower(c)));
      } else {
        end_word();
      }
    }
    end_word();
    return v;
  }

  int port_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> second_model_{false};
  std::atomic<int> embedded_a_{0};
  std::atomic<int> embedded_b_{0};
};

std::vector<std::string> context_keys(const json& answer) {
  std::vector<std::string> keys;
  if (!answer.contains("Context") || !answer["Context"].is_array()) return keys;
  for (const auto& document : answer["Context"]) keys.push_back(document.value("Key", ""));
  return keys;
}

json search_context(const ServiceProcess& service, const json& request) {
  auto result = service.post("/searchContext", request.dump());
  return result ? json::parse(result->body) : json();
}

// Polls "indexStatus" until the page vectors are all of `model`.
json wait_for_vectors(const ServiceProcess& service, const std::string& model) {
  json vectors;
  for (int i = 0; i < 1200; ++i) {
    vectors = service.rpc_result("indexStatus", {{"source", "zotero"}}).value("vectors", json());
    if (vectors.is_object() && vectors["model"] == model && vectors["status"] == "ready" &&
        vectors["pages"].get<int>() > 0 && vectors["embedded"] == vectors["pages"])
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return vectors;
}

// A library of Zotero text caches, one item a (key, text) pair, and the
// options of a service that reads it with `embeddings` as its embedding
// server.
ServiceOptions library_service(const TempDir& data, const TempDir& root, const ConceptServer& embeddings,
                               const std::vector<std::pair<std::string, std::string>>& items) {
  for (const auto& [key, text] : items) write_file(data.path() + "/storage/" + key + "/.zotero-ft-cache", text);
  ServiceOptions options;
  options.root_dir = root.path();
  options.env["HOME"] = data.path();
  options.env["LUMENFOLD_EMBEDDING_PORT"] = std::to_string(embeddings.port());
  options.env["LUMENFOLD_REALTIME_SEARCH_MS"] = "100";
  return options;
}

const std::pair<std::string, std::string> kCats = {"CATS0001",
                                                   "Domestic cats\nA kitten and grown cats sleep most of the day.\n"};
const std::pair<std::string, std::string> kSeas = {"SEAS0002", "Ocean heat\nMarine currents move heat across the sea.\n"};

TEST(HybridContext, ParaphraseKeywordOtherLanguageAndModelChange) {
  ConceptServer embeddings;
  TempDir data;
  TempDir root;
  ServiceProcess service(library_service(
      data, root, embeddings,
      {kCats, kSeas, {"XYLO0003", "Percussion\nThe xylophone recital featured wooden bars.\n"},
       {"DEUT0004", "Statistik\nDie Verteilung der Daten ist schief.\n"}}));
  ASSERT_EQ(json::parse(service.post("/init", json{{"zotero_data_dir", data.path()}}.dump())->body)["Code"], 200);
  service.wait_for_library_ready();
  const json vectors = wait_for_vectors(service, "concept-a");
  ASSERT_EQ(vectors["embedded"], 4) << vectors.dump();

  // No word of the question is on the page: only the vector side finds it.
  const json paraphrase = {{"query", "Where do feline pets nap?"}, {"topn", 3}};
  const json full_text_only = {{"query", "Where do feline pets nap?"}, {"topn", 3}, {"fusion", {{"method", "full_text"}}}};
  EXPECT_EQ(search_context(service, full_text_only)["Context"], nullptr);
  json answer = search_context(service, paraphrase);
  EXPECT_FALSE(answer.contains("Message")) << answer.dump();
  ASSERT_FALSE(context_keys(answer).empty()) << answer.dump();
  EXPECT_EQ(context_keys(answer)[0], "CATS0001") << answer.dump();

  // A rare word only the full-text side can match leads the answer.
  answer = search_context(service, {{"query", "xylophone"}, {"topn", 3}});
  ASSERT_FALSE(context_keys(answer).empty()) << answer.dump();
  EXPECT_EQ(context_keys(answer)[0], "XYLO0003") << answer.dump();

  // German: the full-text ranking stands unchanged.
  const json german = {{"query", "Verteilung der Daten"}, {"topn", 3}};
  json german_full_text = german;
  german_full_text["fusion"] = {{"method", "full_text"}};
  answer = search_context(service, german);
  EXPECT_EQ(answer["Context"], search_context(service, german_full_text)["Context"]);
  EXPECT_EQ(context_keys(answer).at(0), "DEUT0004");

  // The server now runs another model: a search notices it, every page is
  // embedded again in the background, and the searches keep answering.
  embeddings.use_second_model();
  answer = search_context(service, paraphrase);
  EXPECT_EQ(answer["Code"], 200) << answer.dump();
  const json renewed = wait_for_vectors(service, "concept-b");
  EXPECT_EQ(renewed["embedded"], 4) << renewed.dump();
  EXPECT_GE(embeddings.embedded_by_second_model(), 4);
  answer = search_context(service, paraphrase);
  ASSERT_FALSE(context_keys(answer).empty()) << answer.dump();
  EXPECT_EQ(context_keys(answer)[0], "CATS0001") << answer.dump();
}

// The question's vector meets the cats page at an inner product of about
// 0.63 (one concept word among thirty others): below the 0.7 that suits
// the lexical embedder, but this model declares no floor, so the page is
// the collection's nearest and its text reaches the provider. A page of
// the same concept outside the collection stays out of its context.
TEST(HybridContext, CollectionTaskTakesVectorHitsFromTheModelsFloor) {
  ConceptServer embeddings;
  FakeProvider provider([](const RecordedRequest&) { return openai_reply("about the collection"); });
  TempDir data;
  TempDir root;
  ServiceOptions options = library_service(
      data, root, embeddings, {kCats, kSeas, {"PETS0003", "Shelter kittens\nEvery kitten naps in the barn.\n"}});
  options.env["LUMENFOLD_OPENAI_API_URL"] = provider.url("/v1/chat/completions");
  ServiceProcess service(options);
  ASSERT_EQ(json::parse(service.post("/init", json{{"zotero_data_dir", data.path()}}.dump())->body)["Code"], 200);
  service.wait_for_library_ready();
  ASSERT_EQ(wait_for_vectors(service, "concept-a")["embedded"], 3);

  const std::string prompt =
      "Which feline would you expect to rest through long quiet afternoons when nothing else happens, "
      "given warm rooms, soft blankets, gentle light, little noise, full bowls, patient owners, several hours?";
  const json request = {{"taskid", 9},      {"publisher", "OpenAI"}, {"model", "gpt-test"}, {"apikey", "sk-test"},
                        {"prompt", prompt}, {"chattype", "Collection"}, {"collectionkey", "COLL"},
                        {"collectionname", "Animals"}, {"locale", "en-US"},
                        {"docs", json::array({{{"id", "CATS0001"}, {"path", ""}, {"name", "Cats"}},
                                              {{"id", "SEAS0002"}, {"path", ""}, {"name", "Seas"}}})}};
  ASSERT_EQ(json::parse(service.post("/agent", request.dump())->body)["Code"], 200);
  ASSERT_TRUE(provider.wait_requests(1));
  const std::string sent = json::parse(provider.requests()[0].body)["messages"][1]["content"];
  EXPECT_NE(sent.find("grown cats"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("barn"), std::string::npos) << sent;
}

// A page sent with "/add" is embedded whole, not only as far as the model's
// window reaches: the page whose sea passage comes after many words of
// filler is found for a sea question before pages that only mention the sea
// once near their start.
TEST(HybridContext, AddedPagesAreEmbeddedBeyondTheModelsWindow) {
  ConceptServer embeddings;
  TempDir data;
  TempDir root;
  ServiceProcess service(library_service(data, root, embeddings, {}));
  auto filler = [](int words) {
    std::string text;
    for (int i = 0; i < words; ++i) text += "plain ";
    return text;
  };
  auto page = [](int64_t id, const std::string& text, const std::string& source) {
    return json{{"pageContent", text}, {"metadata", {{"id", id}, {"page_no", 1}, {"source", source}}}};
  };
  const json files = json::array(
      {page(1, filler(66) + "ocean sea marine currents ocean sea marine currents ocean sea marine currents " + filler(20),
            "late.pdf"),
       page(2, "sea " + filler(40), "early-1.pdf"), page(3, "sea " + filler(35), "early-2.pdf"),
       page(4, "sea " + filler(30), "early-3.pdf")});
  ASSERT_EQ(json::parse(service.post("/add", json{{"key", "waves"}, {"files", files}}.dump())->body)["Code"], 200);
  const json shown = {"source", "page_no", "page_content"};
  const json request = {{"key", "waves"}, {"query", "sea ocean"}, {"topn", 1}, {"show_fields", shown}};
  json answer;
  for (int i = 0; i < 600; ++i) {
    const json all = {{"key", "waves"}, {"query", "sea"}, {"topn", 4}, {"show_fields", shown}};
    answer = json::parse(service.post("/search", all.dump())->body);
    if (answer.value("ResultSize", 0) >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(answer.value("ResultSize", 0), 4) << answer.dump();
  answer = json::parse(service.post("/search", request.dump())->body);
  ASSERT_EQ(answer.value("ResultSize", 0), 1) << answer.dump();
  EXPECT_EQ(answer["ResultItems"][0]["Fields"][0]["Value"], "late.pdf") << answer.dump();
}

}  // namespace
