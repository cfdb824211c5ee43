// Agent tasks through the real service, with the OpenAI endpoint pointed at
// a local fake provider: a per-file task over three PDFs watched answer by
// answer, its answers collected and confirmed, statuses kept across a
// restart, a collection task answered from a full-text-only context, and
// refusals, a hang and a FIFO that end as failed papers with their reasons
// while the key shows up in nothing the service prints, logs or stores.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "tests/agent/fake_provider.h"
#include "tests/ingest/pdf_fixtures.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

using json = nlohmann::json;

namespace {

// A null body is sent as empty text. A transport error or any status other than 200 gives a null
// json, so the caller's checks fail instead of parsing an error page.
json post_json(const ServiceProcess& service, const std::string& path, const json& body) {
  httplib::Result result = service.post(path, body.is_null() ? "" : body.dump());
  if (!result || result->status != 200) return json();
  return json::parse(result->body);
}

std::string status_of(const ServiceProcess& service, int task_id) {
  const json answer = post_json(service, "/getStatusByTaskIds", {{"taskids", {task_id}}});
  // Only one task id is asked for, so the first entry holds its status.
  return answer["TaskStatus"][0]["Status"].get<std::string>();
}

// Polls the task's status until it reads `expected` (at most 20 s).
bool wait_status(const ServiceProcess& service, int task_id, const std::string& expected) {
  // Polls every 20 ms. On timeout it records a non-fatal failure showing the last status and
  // returns false, so callers may still wrap it in ASSERT_TRUE.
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
  // The second message holds the prompt. Names are tried from Alpha to Delta and the first match
  // wins; a prompt with none of them, as in a collection task, gets "about the collection".
  const std::string prompt = json::parse(request.body)["messages"][1]["content"];
  for (const std::string name : {"Alpha", "Beta", "Gamma", "Delta"}) {
    if (prompt.find(name + " paper") != std::string::npos) return openai_reply("about " + name);
  }
  return openai_reply("about the collection");
}

ServiceOptions options_for(const FakeProvider& provider, const std::string& root) {
  ServiceOptions options;
  options.root_dir = root;
  // Provider calls go to the fake's completions path instead of the real endpoint.
  options.env["LUMENFOLD_OPENAI_API_URL"] = provider.url("/v1/chat/completions");
  return options;
}

json task_request(int task_id, const std::vector<std::pair<std::string, std::string>>& papers) {
  json docs = json::array();
  for (const auto& [key, path] : papers) docs.push_back({{"id", key}, {"path", path}, {"name", key + " name"}});
  // The API key here is later searched for in the log written by the service.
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
  // Replies are held until the test releases them, so task progress can be checked one answer at a
  // time.
  FakeProvider provider(answer_naming_the_paper, /*hold_replies=*/true);
  {
    ServiceProcess service(options_for(provider, root.path()));
    // Task 1 gets the first three papers: Alpha, Beta and Gamma.
    const json accepted = post_json(service, "/agent", task_request(1, {paper_list.begin(), paper_list.begin() + 3}));
    ASSERT_EQ(accepted["Code"], 200) << accepted.dump();

    // All three requests arrive while no reply has been given, so the papers are sent without
    // waiting for earlier answers.
    ASSERT_TRUE(provider.wait_requests(3));
    EXPECT_EQ(status_of(service, 1), "Asking OpenAI");
    for (const RecordedRequest& request : provider.requests()) {
      const std::string prompt = json::parse(request.body)["messages"][1]["content"];
      // The context contains the first page's text followed by a newline.
      EXPECT_NE(prompt.find(" paper introduction\n"), std::string::npos) << prompt;
      const std::string tail = "\nBased on the above context information, answer the question: What is the method?"
                               "\nReply in fr-FR";
      // The prompt must end with the question line and then the locale line.
      EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
    }
    // The finished count grows by one with each reply let through, and the task reads Completed
    // after the third.
    provider.release(1);
    wait_status(service, 1, "Finished(1/3)");
    provider.release(2);
    wait_status(service, 1, "Finished(2/3)");
    provider.release(3);
    wait_status(service, 1, "Completed");

    // A sync returns only notes not yet marked synced. After their ids are passed to
    // /updateSyncNoteStatus, the next sync returns none.
    const json notes = post_json(service, "/syncNoteGeneratedFromAI", nullptr);
    ASSERT_EQ(notes["TotalNotes"], 3) << notes.dump();
    std::set<std::string> answers;
    json ids = json::array();
    for (const json& note : notes["AIResults"]) {
      answers.insert(note["PaperKey"].get<std::string>() + ": " + note["ResponseFromAI"].get<std::string>());
      EXPECT_EQ(note["Model"], "gpt-test");
      ids.push_back(note["Id"]);
    }
    // The answers are compared as a set because the notes' order is not fixed.
    EXPECT_EQ(answers, (std::set<std::string>{"KEYAlpha: about Alpha", "KEYBeta: about Beta", "KEYGamma: about Gamma"}));
    EXPECT_EQ(post_json(service, "/updateSyncNoteStatus", {{"ids", ids}})["Code"], 200);
    EXPECT_EQ(post_json(service, "/syncNoteGeneratedFromAI", nullptr)["TotalNotes"], 0);

    // A second task is left half answered when the service stops.
    ASSERT_EQ(post_json(service, "/agent", task_request(2, {paper_list[0], paper_list[3]}))["Code"], 200);
    // Five requests in all: three from task 1 plus two from task 2 (Alpha and Delta).
    ASSERT_TRUE(provider.wait_requests(5));
    // Only one of task 2's replies is let through, so the other is still pending when the service
    // is stopped.
    provider.release(4);
    wait_status(service, 2, "Finished(1/2)");
    service.terminate();
  }
  const std::string log = read_file(root.file("lumenfold-agent.log"));
  EXPECT_EQ(log.find("sk-secret"), std::string::npos);
  {
    ServiceProcess restarted(options_for(provider, root.path()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to 10 s for the restarted service to report task 1's stored status.
    while (status_of(restarted, 1) != "Completed" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const json statuses = post_json(restarted, "/getStatusByTaskIds", {{"taskids", {1, 2}}});
    // The task cut off by the stop ends failed, its answer kept.
    EXPECT_EQ(statuses["TaskStatus"], json::parse(R"x([{"Status":"Completed","TaskId":1},)x"
                                                  R"x({"Status":"Failed(1/2, 1 failed)","TaskId":2}])x"));
    EXPECT_EQ(post_json(restarted, "/getAllAgentTasks", nullptr)["TotalTasks"], 0);
    const json left = post_json(restarted, "/getAIResultsByTaskId", {{"taskid", 2}});
    // The one answer given before the stop is still returned after the restart.
    EXPECT_EQ(left["TotalNotes"], 1) << left.dump();
  }
  // Lets every reply still held go before the provider is destroyed.
  provider.release(100);
}

TEST(AgentService, CollectionTaskBeforeAnythingIsIndexedUsesAFullTextOnlyContext) {
  FakeProvider provider(answer_naming_the_paper);
  TempDir root;
  ServiceProcess service(options_for(provider, root.path()));
  // The path does not exist and nothing has been indexed, so the collection prompt has no
  // retrieved context.
  json request = task_request(5, {{"KEY1", "/nowhere.pdf"}});
  request["chattype"] = "Collection";
  request["collectionkey"] = "COLL";
  request["collectionname"] = "My collection";
  ASSERT_EQ(post_json(service, "/agent", request)["Code"], 200);
  wait_status(service, 5, "Completed");
  ASSERT_EQ(provider.requests().size(), 1u);
  const std::string prompt = json::parse(provider.requests()[0].body)["messages"][1]["content"];
  // The prompt must begin with the text "null" directly followed by the question line.
  EXPECT_EQ(prompt.rfind("null\nBased on the above context information, answer the question: ", 0), 0u) << prompt;
  const json results = post_json(service, "/getAIResultsByTaskId", {{"taskid", 5}});
  // A collection answer is stored under the collection key, with "Collection" as its path.
  EXPECT_EQ(results["AIResults"], json::parse(R"([{"PaperKey":"COLL","PaperPath":"Collection",)"
                                              R"("ResponseFromAI":"about the collection"}])"));
}

// The rows of a task as "key status: text", straight from the file.
std::vector<std::string> paper_rows(const std::string& root, int task_id) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // The file is read directly and read-only, so the rows are what the service stored. When opening
  // or preparing fails, the list is empty; sqlite3_finalize and sqlite3_close accept null handles.
  if (sqlite3_open_v2((root + "/agent.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    // Rows come back in id order, which the test expects to follow the order of the papers in the
    // request.
    const std::string sql = "SELECT paper_key || ' ' || status || ': ' || response_from_ai FROM agent_task_detail "
                            "WHERE task_id = " + std::to_string(task_id) + " ORDER BY id";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

bool contains(const std::vector<std::string>& rows, const std::string& part) {
  for (const std::string& row : rows) {
    if (row.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(AgentService, RefusalsHangsAndFifosEndAsFailedPapersWithoutTheKey) {
  const std::string key = "sk-e2e-9f8e7d6c5b4a39281706";
  TempDir root;
  TempDir papers;
  for (const std::string name : {"Alpha", "Beta", "Gamma"}) {
    pdf_fixtures::Document document;
    document.pages = {{name + " paper introduction"}};
    pdf_fixtures::write_pdf(papers.file(name + ".pdf"), document);
  }
  // A FIFO named like a PDF is not a regular file, and the service must fail that paper without
  // blocking on it.
  ASSERT_EQ(::mkfifo(papers.file("Fifo.pdf").c_str(), 0600), 0);
  // OpenAI: Alpha answered; Beta a broken body echoing the key; Gamma
  // refused with 429 (echoing the key) on every try.
  FakeProvider openai([&](const RecordedRequest& request) {
    const std::string prompt = json::parse(request.body)["messages"][1]["content"];
    if (prompt.find("Beta paper") != std::string::npos) return FakeReply{200, R"({"error": "bad key Bearer )" + key};
    if (prompt.find("Gamma paper") != std::string::npos) {
      // Retry-After 0 lets the retries run without a real wait.
      return FakeReply{429, R"({"error":{"message":"rate limit for )" + key + R"("}})", {{"Retry-After", "0"}}};
    }
    return answer_naming_the_paper(request);
  });
  // Claude: never answers within the deadline.
  FakeProvider claude([](const RecordedRequest&) {
    // Each reply takes 4 s, longer than the 3 s timeout set below, so every try times out.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    return FakeReply{200, R"({"content":[{"text":"too late"}]})"};
  });
  ServiceOptions options = options_for(openai, root.path());
  options.env["LUMENFOLD_CLAUDE_API_URL"] = claude.url("/v1/messages");
  options.env["LUMENFOLD_PROVIDER_TIMEOUT"] = "3";
  // Two attempts are allowed, which is the "(after 2 tries)" expected in Gamma's stored reason.
  options.env["LUMENFOLD_PROVIDER_ATTEMPTS"] = "2";
  options.env["LUMENFOLD_PROVIDER_BACKOFF_MS"] = "10";
  {
    ServiceProcess service(options);
    // The task that will hang is posted first, so task 1 must make progress while it is still
    // waiting.
    json hung = task_request(2, {{"KEYAlpha", papers.file("Alpha.pdf")}});
    hung["publisher"] = "Claude";
    hung["apikey"] = key;
    ASSERT_EQ(post_json(service, "/agent", hung)["Code"], 200);
    json mixed = task_request(1, {{"KEYAlpha", papers.file("Alpha.pdf")},
                                  {"KEYBeta", papers.file("Beta.pdf")},
                                  {"KEYGamma", papers.file("Gamma.pdf")},
                                  {"KEYFifo", papers.file("Fifo.pdf")}});
    mixed["apikey"] = key;
    ASSERT_EQ(post_json(service, "/agent", mixed)["Code"], 200);

    // The hung provider holds up neither the agent thread (the FIFO) nor
    // the other provider's task.
    ASSERT_TRUE(wait_status(service, 1, "Failed(1/4, 3 failed)"));
    // Task 2 is still waiting on its provider after task 1 has already ended.
    EXPECT_EQ(status_of(service, 2), "Asking Claude");
    ASSERT_TRUE(wait_status(service, 2, "Failed(0/1, 1 failed)"));

    const json results = post_json(service, "/getAIResultsByTaskId", {{"taskid", 1}});
    EXPECT_EQ(results["TotalNotes"], 1) << results.dump();
    const std::vector<std::string> rows = paper_rows(root.path(), 1);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], "KEYAlpha Finished: about Alpha");
    EXPECT_NE(rows[1].find("KEYBeta Failed: HTTP 200: the reply is not JSON"), std::string::npos) << rows[1];
    // The echoed key is stored masked as "***".
    EXPECT_NE(rows[2].find("KEYGamma Failed: HTTP 429: rate limit for *** (after 2 tries)"), std::string::npos)
        << rows[2];
    EXPECT_EQ(rows[3], "KEYFifo Failed: the paper's file is not a regular file: " + papers.file("Fifo.pdf"));
    // Task 2's stored reason names the 3 s timeout.
    EXPECT_TRUE(contains(paper_rows(root.path(), 2), "within 3 s")) << paper_rows(root.path(), 2)[0];
    service.terminate();

    // The key is in nothing the service wrote: console, log, database.
    const std::string secret_head = key.substr(0, 10);
    for (const std::string& file : {std::string("lumenfold-agent.log"), std::string("agent.sqlite"),
                                    std::string("agent.sqlite-wal")}) {
      EXPECT_EQ(read_file(root.file(file)).find(secret_head), std::string::npos) << file;
    }
    EXPECT_EQ(service.stdout_text().find(secret_head), std::string::npos) << service.stdout_text();
    EXPECT_EQ(service.stderr_text().find(secret_head), std::string::npos) << service.stderr_text();
    // Failure reasons are still printed and logged, only without the key.
    EXPECT_NE(service.stdout_text().find("OpenAI call failed: HTTP 200: the reply is not JSON"), std::string::npos);
    EXPECT_NE(read_file(root.file("lumenfold-agent.log")).find("OpenAI call failed: HTTP 429"), std::string::npos);
  }
  // Final statuses, failures included, come back with the service.
  ServiceProcess restarted(options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the restarted service can report task 2 at all, for up to 10 s.
  while (status_of(restarted, 2).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const json statuses = post_json(restarted, "/getStatusByTaskIds", {{"taskids", {1, 2}}});
  EXPECT_EQ(statuses["TaskStatus"], json::parse(R"x([{"Status":"Failed(1/4, 3 failed)","TaskId":1},)x"
                                                R"x({"Status":"Failed(0/1, 1 failed)","TaskId":2}])x"));
}

}  // namespace
