// Agent tasks through the real service, with the OpenAI endpoint pointed at
// a local fake provider: a per-file task over three PDFs watched answer by
// answer, its answers collected and confirmed, statuses kept across a
// restart, and a collection task answered from a full-text-only context.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "tests/agent/fake_provider.h"
#include "tests/ingest/pdf_fixtures.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

using json = nlohmann::json;

namespace {

json post_json(const ServiceProcess& service, const std::string& path, const json& body) {
  httplib::Result result = service.post(path, body.is_null() ? "" : body.dump());
  if (!result || result->status != 200) return json();
  return json::parse(result->body);
}

std::string status_of(const ServiceProcess& service, int task_id) {
  const json answer = post_json(service, "/getStatusByTaskIds", {{"taskids", {task_id}}});
  return answer["TaskStatus"][0]["Status"].get<std::string>();
}

// Polls the task's status until it reads `expected` (at most 20 s).
bool wait_status(const ServiceProcess& service, int task_id, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (status_of(service, task_id) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "task " << task_id << " stays at \"" << status_of(service, task_id) << "\", expected \""
                << expected << "\"";
  return false;
}

// Answers with the name of the paper the prompt was built from.
FakeReply answer_naming_the_paper(const RecordedRequest& request) {
  const std::string prompt = json::parse(request.body)["messages"][1]["content"];
  for (const std::string name : {"Alpha", "Beta", "Gamma", "Delta"}) {
    if (prompt.find(name + " paper") != std::string::npos) return openai_reply("about " + name);
  }
  return openai_reply("about the collection");
}

ServiceOptions options_for(const FakeProvider& provider, const std::string& root) {
  ServiceOptions options;
  options.root_dir = root;
  options.env["LUMENFOLD_OPENAI_API_URL"] = provider.url("/v1/chat/completions");
  return options;
}

json task_request(int task_id, const std::vector<std::pair<std::string, std::string>>& papers) {
  json docs = json::array();
  for (const auto& [key, path] : papers) docs.push_back({{"id", key}, {"path", path}, {"name", key + " name"}});
  return {{"taskid", task_id}, {"publisher", "OpenAI"}, {"model", "gpt-test"}, {"apikey", "sk-secret"},
          {"prompt", "What is the method?"}, {"docs", docs}, {"locale", "fr-FR"}};
}

TEST(AgentService, PerFileTaskProgressAnswersSyncAndRestart) {
  TempDir root;
  TempDir papers;
  std::vector<std::pair<std::string, std::string>> paper_list;
  for (const std::string name : {"Alpha", "Beta", "Gamma", "Delta"}) {
    pdf_fixtures::Document document;
    document.pages = {{name + " paper introduction"}, {name + " paper results"}};
    pdf_fixtures::write_pdf(papers.file(name + ".pdf"), document);
    paper_list.emplace_back("KEY" + name, papers.file(name + ".pdf"));
  }
  FakeProvider provider(answer_naming_the_paper, /*hold_replies=*/true);
  {
    ServiceProcess service(options_for(provider, root.path()));
    const json accepted = post_json(service, "/agent", task_request(1, {paper_list.begin(), paper_list.begin() + 3}));
    ASSERT_EQ(accepted["Code"], 200) << accepted.dump();

    ASSERT_TRUE(provider.wait_requests(3));
    EXPECT_EQ(status_of(service, 1), "Asking OpenAI");
    for (const RecordedRequest& request : provider.requests()) {
      const std::string prompt = json::parse(request.body)["messages"][1]["content"];
      EXPECT_NE(prompt.find(" paper introduction\n"), std::string::npos) << prompt;
      const std::string tail = "\nBased on the above context information, answer the question: What is the method?"
                               "\nReply in fr-FR";
      EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
    }
    provider.release(1);
    wait_status(service, 1, "Finished(1/3)");
    provider.release(2);
    wait_status(service, 1, "Finished(2/3)");
    provider.release(3);
    wait_status(service, 1, "Completed");

    const json notes = post_json(service, "/syncNoteGeneratedFromAI", nullptr);
    ASSERT_EQ(notes["TotalNotes"], 3) << notes.dump();
    std::set<std::string> answers;
    json ids = json::array();
    for (const json& note : notes["AIResults"]) {
      answers.insert(note["PaperKey"].get<std::string>() + ": " + note["ResponseFromAI"].get<std::string>());
      EXPECT_EQ(note["Model"], "gpt-test");
      ids.push_back(note["Id"]);
    }
    EXPECT_EQ(answers, (std::set<std::string>{"KEYAlpha: about Alpha", "KEYBeta: about Beta", "KEYGamma: about Gamma"}));
    EXPECT_EQ(post_json(service, "/updateSyncNoteStatus", {{"ids", ids}})["Code"], 200);
    EXPECT_EQ(post_json(service, "/syncNoteGeneratedFromAI", nullptr)["TotalNotes"], 0);

    // A second task is left half answered when the service stops.
    ASSERT_EQ(post_json(service, "/agent", task_request(2, {paper_list[0], paper_list[3]}))["Code"], 200);
    ASSERT_TRUE(provider.wait_requests(5));
    provider.release(4);
    wait_status(service, 2, "Finished(1/2)");
    service.terminate();
  }
  const std::string log = read_file(root.file("lumenfold-agent.log"));
  EXPECT_EQ(log.find("sk-secret"), std::string::npos);
  {
    ServiceProcess restarted(options_for(provider, root.path()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status_of(restarted, 1) != "Completed" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const json statuses = post_json(restarted, "/getStatusByTaskIds", {{"taskids", {1, 2}}});
    EXPECT_EQ(statuses["TaskStatus"], json::parse(R"x([{"Status":"Completed","TaskId":1},)x"
                                                  R"x({"Status":"Finished(1/2)","TaskId":2}])x"));
    EXPECT_EQ(post_json(restarted, "/getAllAgentTasks", nullptr)["TotalTasks"], 0);
    const json left = post_json(restarted, "/getAIResultsByTaskId", {{"taskid", 2}});
    EXPECT_EQ(left["TotalNotes"], 1) << left.dump();
  }
  provider.release(100);
}

TEST(AgentService, CollectionTaskBeforeAnythingIsIndexedUsesAFullTextOnlyContext) {
  FakeProvider provider(answer_naming_the_paper);
  TempDir root;
  ServiceProcess service(options_for(provider, root.path()));
  json request = task_request(5, {{"KEY1", "/nowhere.pdf"}});
  request["chattype"] = "Collection";
  request["collectionkey"] = "COLL";
  request["collectionname"] = "My collection";
  ASSERT_EQ(post_json(service, "/agent", request)["Code"], 200);
  wait_status(service, 5, "Completed");
  ASSERT_EQ(provider.requests().size(), 1u);
  const std::string prompt = json::parse(provider.requests()[0].body)["messages"][1]["content"];
  EXPECT_EQ(prompt.rfind("null\nBased on the above context information, answer the question: ", 0), 0u) << prompt;
  const json results = post_json(service, "/getAIResultsByTaskId", {{"taskid", 5}});
  EXPECT_EQ(results["AIResults"], json::parse(R"([{"PaperKey":"COLL","PaperPath":"Collection",)"
                                              R"("ResponseFromAI":"about the collection"}])"));
}

}  // namespace
