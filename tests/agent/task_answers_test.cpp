// The task store and the task routes in one process, over a database in a
// temporary root: the "/agent" answer table, answers recorded and
// collected, sync confirmation, concurrent completion, and what an invalid
// endpoint leaves behind. Plus the paper text a per-file prompt is built on.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>

#include "agent/agent_task.h"
#include "agent/task_answers.h"
#include "agent/task_pipeline.h"
#include "agent/task_routes.h"
#include "agent/task_store.h"
#include "base/settings.h"
#include "tests/ingest/pdf_fixtures.h"
#include "tests/support/temp_dir.h"

using json = nlohmann::json;

namespace {

// Each test gets a fresh temporary root. SetUp points local_llm_root_dir at it before
// init_sqlite3, and query() then opens agent.sqlite under that root.
class TaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_llm_root_dir = root_.path();
    ASSERT_TRUE(init_sqlite3());
  }

  // The first column of every row of `sql`, as text.
  std::vector<std::string> query(const std::string& sql) {
    std::vector<std::string> values;
    sqlite3* db = nullptr;
    // A second, separate connection to the same file, so queries see only what the store's own
    // connection has committed.
    EXPECT_EQ(sqlite3_open(root_.file("agent.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      // SQL NULL comes back as "<null>" so it cannot be mistaken for empty text.
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return values;
  }

  // Task numbers start at 1, so task 21 is element 20 of the status table. The lock is the store's
  // own mutex, taken as the store takes it.
  std::string status_of(int task_id) {
    std::lock_guard<std::mutex> lock(task_store().all_tasks_status_mutex);
    return task_store().all_tasks_status[static_cast<size_t>(task_id - 1)].status;
  }

  // Builds a task with `papers` documents keyed K0, K1, … with paths /p0, /p1, … and the name "N",
  // then writes its rows. For example, papers = 3 gives K0, K1 and K2.
  std::shared_ptr<AgentTaskData> per_file_task(int task_id, int papers) {
    auto task = std::make_shared<AgentTaskData>();
    task->task_id = task_id;
    task->publisher = "OpenAI";
    task->model = "m";
    task->prompt = "q";
    for (int i = 0; i < papers; ++i) {
      const std::string number = std::to_string(i);
      task->docs.push_back({std::string("K").append(number), std::string("/p").append(number), "N"});
    }
    persist_task_info(*task);
    return task;
  }

  TempDir root_;
};

// A complete, valid request with one document. The answer-table rows each remove or replace one
// field of it.
json agent_request(int task_id) {
  return {{"taskid", task_id},
          {"publisher", "OpenAI"},
          {"model", "m"},
          {"apikey", "secret-key"},
          {"prompt", "q"},
          {"docs", json::array({{{"id", "K1"}, {"path", "/a.pdf"}, {"name", "A"}}})}};
}

// Each row of the answer table is one request body and the code and message the route must give
// for it.
TEST_F(TaskStoreTest, AgentRouteAnswerTable) {
  struct Case {
    std::string body;
    int code;
    std::string message;  // empty: any (the parser's text)
  };
  auto without = [](const char* key) {
    json request = agent_request(7);
    request.erase(key);
    return request.dump();
  };
  auto with = [](const char* key, json value) {
    json request = agent_request(7);
    request[key] = std::move(value);
    return request.dump();
  };
  // The first failing check decides the code: taskid 400, publisher 400, model 401, apikey 402,
  // prompt 403, docs 404, docs that are not an array 405, a taskid outside 1..1024 406, and a
  // parse or type error 407 with the parser's text. "[]" parses, but as an array it has no taskid,
  // so it gives 400.
  const std::vector<Case> cases = {
      {"{not json", 407, ""},
      {"[]", 400, "taskid field is required!"},
      {without("taskid"), 400, "taskid field is required!"},
      {without("publisher"), 400, "publisher field is required!"},
      {without("model"), 401, "model field is required!"},
      {without("apikey"), 402, "api key field is required!"},
      {without("prompt"), 403, "prompt field is required!"},
      {without("docs"), 404, "docs field is required!"},
      {with("taskid", 0), 406, "taskid must be between 1 and 1024!"},
      {with("taskid", 1025), 406, "taskid must be between 1 and 1024!"},
      {with("taskid", "7"), 407, ""},
      {with("model", 5), 407, ""},
      {with("docs", json::array({{{"id", "K1"}, {"name", "A"}}})), 407, ""},
      {with("docs", json::object()), 405, "Doc data format error!"},
      {agent_request(7).dump(), 200, "Agent receive and processing data!"},
  };
  // Starting at 3 makes both outcomes visible: refused numbers leave it at 3, and task 7 moves it
  // to 7.
  task_store().max_taskid = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const json answer = agent_route(c.body);
    EXPECT_EQ(answer["Code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(answer["Message"], c.message);
    }
    if (c.code == 406) {
      EXPECT_EQ(task_store().max_taskid.load(), 3);  // refused numbers change nothing
    }
  }
  // A broken body that holds a key: the parser's message without the key,
  // in the answer, on the console (and in the log).
  testing::internal::CaptureStdout();
  // The body breaks off inside the key's string, so the parser's own message would otherwise quote
  // the key.
  const json broken = agent_route(R"({"taskid":7,"apikey":"sk-leak)");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(broken["Code"], 407);
  EXPECT_NE(broken["Message"].get<std::string>().find("parse error"), std::string::npos);
  EXPECT_EQ(broken["Message"].get<std::string>().find("sk-leak"), std::string::npos);
  EXPECT_NE(printed.find("parse error"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("sk-leak"), std::string::npos) << printed;

  // Only the accepted request was stored; the 405 one moved max_taskid but
  // changed no task. The key is stored nowhere.
  EXPECT_EQ(query("SELECT task_id FROM agent_tasks_info"), std::vector<std::string>{"7"});
  // Key and status are joined into one column; the single row "K1start" is the accepted request's
  // one paper.
  EXPECT_EQ(query("SELECT paper_key || status FROM agent_task_detail"), std::vector<std::string>{"K1start"});
  // Both the 405 row and the accepted request carried taskid 7, so 7 is the value reached.
  EXPECT_EQ(task_store().max_taskid.load(), 7);
  // TotalTasks follows max_taskid (7). Element 6 is task 7, and element 0, task 1, was never used
  // and has null Papers.
  const json all = get_all_agent_tasks_route();
  EXPECT_EQ(all["TotalTasks"], 7);
  EXPECT_EQ(all["TaskStatus"][6]["Status"], "Waiting");
  EXPECT_EQ(all["TaskStatus"][6]["Papers"], json::parse(R"([{"PaperKey":"K1","PaperName":"A"}])"));
  EXPECT_EQ(all["TaskStatus"][0]["Papers"], nullptr);
  // Unknown numbers such as 0 and 5000 get an empty status in place, not an error, and the order
  // of the request is kept.
  EXPECT_EQ(get_status_by_task_ids_route(R"({"taskids":[7,0,5000]})")["TaskStatus"],
            json::parse(R"([{"Status":"Waiting","TaskId":7},{"Status":"","TaskId":0},{"Status":"","TaskId":5000}])"));
  // A body without "taskids" gives 400, and a non-numeric id gives 402.
  EXPECT_EQ(get_status_by_task_ids_route(R"({"ids":[7]})")["Code"], 400);
  EXPECT_EQ(get_status_by_task_ids_route(R"({"taskids":["x"]})")["Code"], 402);
}

// The first and the last task number are usable, each with its own element
// of the status table.
TEST_F(TaskStoreTest, FirstAndLastTaskNumbersAreAccepted) {
  // Both ends of the range are accepted; status_of reads elements 0 and 1023 for them.
  for (int task_id : {1, 1024}) {
    SCOPED_TRACE(task_id);
    EXPECT_EQ(agent_route(agent_request(task_id).dump())["Code"], 200);
    EXPECT_EQ(status_of(task_id), "Waiting");
  }
  EXPECT_EQ(get_status_by_task_ids_route(R"({"taskids":[1,1024]})")["TaskStatus"],
            json::parse(R"([{"Status":"Waiting","TaskId":1},{"Status":"Waiting","TaskId":1024}])"));
}

TEST_F(TaskStoreTest, AnswersAreListedUntilSynced) {
  auto task = per_file_task(21, 3);
  {
    std::lock_guard<std::mutex> lock(task_store().all_tasks_status_mutex);
    // The status element for task 21 is written directly, with Waiting and the three keys and
    // names, so the counts below start from that state.
    task_store().all_tasks_status[20] = {"OpenAI", "m", "q", "Waiting", {"K0", "K1", "K2"}, {"N", "N", "N"}};
  }
  // The call returns false because papers are still open; in-memory status then reads
  // "Finished(done/total)".
  EXPECT_FALSE(record_task_result(*task, 0, true, "answer zero"));
  EXPECT_EQ(status_of(21), "Finished(1/3)");
  // A failure is counted apart, in memory and in the task row at once, and
  // its reason is kept in its paper row.
  EXPECT_FALSE(record_task_result(*task, 1, false, "HTTP 429: slow down (after 4 tries)"));
  // "Finished(1/3, 1 failed)" means one paper answered out of three, with one failure counted
  // apart.
  EXPECT_EQ(status_of(21), "Finished(1/3, 1 failed)");
  EXPECT_EQ(query("SELECT status FROM agent_tasks_info WHERE task_id = 21"),
            std::vector<std::string>{"Finished(1/3, 1 failed)"});
  // The last answer ends the task as "Failed(2/3, 1 failed)" because one paper failed, and the
  // call still returns false.
  EXPECT_FALSE(record_task_result(*task, 2, true, "answer two"));
  EXPECT_EQ(status_of(21), "Failed(2/3, 1 failed)");
  EXPECT_EQ(query("SELECT status FROM agent_tasks_info WHERE task_id = 21"),
            std::vector<std::string>{"Failed(2/3, 1 failed)"});
  EXPECT_EQ(query("SELECT status || ': ' || response_from_ai FROM agent_task_detail WHERE task_id = 21 ORDER BY id"),
            (std::vector<std::string>{"Finished: answer zero", "Failed: HTTP 429: slow down (after 4 tries)",
                                      "Finished: answer two"}));
  // processed_papers_num counts answered papers only: 2 of the 3 recorded.
  EXPECT_EQ(query("SELECT processed_papers_num FROM agent_tasks_info WHERE task_id = 21"),
            std::vector<std::string>{"2"});

  // Only answered papers are listed, so TotalNotes is 2 and element 1 is K2. The failed K1 is left
  // out.
  const json by_task = get_ai_results_by_task_id_route(R"({"taskid":21})");
  EXPECT_EQ(by_task["TotalNotes"], 2);
  EXPECT_EQ(by_task["Publisher"], "OpenAI");
  EXPECT_EQ(by_task["AIResults"][1], json::parse(R"({"PaperKey":"K2","PaperPath":"/p2","ResponseFromAI":"answer two"})"));
  // An unknown task gives 0 notes; a body without taskid gives 400.
  EXPECT_EQ(get_ai_results_by_task_id_route(R"({"taskid":5000})")["TotalNotes"], 0);
  EXPECT_EQ(get_ai_results_by_task_id_route(R"({})")["Code"], 400);

  // The sync list spans all tasks and carries each answer's TaskId and Prompt. The row ids are
  // collected for the confirmation.
  const json notes = sync_note_generated_from_ai_route();
  ASSERT_EQ(notes["TotalNotes"], 2);
  EXPECT_EQ(notes["AIResults"][0]["TaskId"], 21);
  EXPECT_EQ(notes["AIResults"][0]["Prompt"], "q");
  json ids = json::array();
  for (const json& note : notes["AIResults"]) ids.push_back(note["Id"]);

  // Unparsable JSON gives a message, while "{}" gives no answer at all (nullopt).
  EXPECT_EQ(update_sync_note_status_route("{bad")->at("Message"), "Parse json!");
  EXPECT_FALSE(update_sync_note_status_route("{}").has_value());
  const std::optional<json> updated = update_sync_note_status_route(json{{"ids", ids}}.dump());
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["Message"], "update agent_task_detail is_response_sync success!");
  // Once confirmed, no answer is listed again, and AIResults is null, not an empty array.
  const json after = sync_note_generated_from_ai_route();
  EXPECT_EQ(after["TotalNotes"], 0);
  EXPECT_EQ(after["AIResults"], nullptr);
  // The shared connection is not left inside a transaction.
  EXPECT_TRUE(sqlite3_get_autocommit(task_store().sqlite_db.get()));
}

// Every statement the store prepares on its connection is finalized again,
// on the paths that fail as on those that succeed.
TEST_F(TaskStoreTest, NoStatementOutlivesItsStep) {
  // sqlite3_next_stmt(db, nullptr) returns the first statement still prepared on the connection,
  // so nullptr means every statement was finalized.
  sqlite3* db = task_store().sqlite_db.get();
  auto task = per_file_task(41, 2);
  EXPECT_FALSE(record_task_result(*task, 0, true, "answer"));
  EXPECT_FALSE(record_task_result(*task, 1, false, "reason"));
  ASSERT_TRUE(unsynced_answers(41));
  ASSERT_TRUE(unsynced_answers(std::nullopt));
  // Ids that match no row still count as success.
  EXPECT_TRUE(mark_answers_synced({1, 2, 3}));
  update_agent_tasks_status(41, "Completed");
  EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);

  // A prepare that fails (the table is gone) leaves nothing behind either.
  char* error = nullptr;
  // Dropping the table makes the store's later prepares fail, which exercises its failure paths.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE agent_task_detail;", nullptr, nullptr, &error), SQLITE_OK);
  EXPECT_FALSE(unsynced_answers(41));
  EXPECT_FALSE(mark_answers_synced({1}));
  // Writing task info fails too once the detail table is gone.
  EXPECT_FALSE(persist_task_info(*task));
  EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
  EXPECT_TRUE(sqlite3_get_autocommit(db));
}

// Eight rounds, tasks 100 to 107, each with two papers answered at the same moment. Exactly one of
// the two last answers must complete the task.
TEST_F(TaskStoreTest, ConcurrentLastAnswersCompleteTheTaskOnce) {
  for (int round = 0; round < 8; ++round) {
    const int task_id = 100 + round;
    auto task = per_file_task(task_id, 2);
    std::weak_ptr<AgentTaskData> watch = task;
    std::atomic<int> completions{0};
    // The barrier releases both workers together, so their record_task_result calls overlap.
    std::barrier start(2);
    std::vector<std::thread> workers;
    for (size_t paper = 0; paper < 2; ++paper) {
      // Each worker holds its own shared_ptr, and the lambda is mutable so it can reset that copy
      // when it is done.
      workers.emplace_back([task, paper, &start, &completions]() mutable {
        start.arrive_and_wait();
        if (record_task_result(*task, paper, true, "a")) ++completions;
        task.reset();
      });
    }
    // The test drops its reference before joining, so once the workers reset theirs, an expired
    // weak_ptr shows no other copy of the task was kept.
    task.reset();
    for (std::thread& worker : workers) worker.join();
    // Only one call may report completion; the status "Completed" and the count 2 are written
    // once.
    EXPECT_EQ(completions.load(), 1);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(status_of(task_id), "Completed");
    EXPECT_EQ(query("SELECT status || processed_papers_num FROM agent_tasks_info WHERE task_id = " +
                    std::to_string(task_id)),
              std::vector<std::string>{"Completed2"});
  }
}

// A task for a provider nobody knows ends failed instead of "Asking" for
// good.
TEST_F(TaskStoreTest, InvalidEndpointFailsThePaper) {
  // With a trailing space the publisher matches no provider, so the endpoint is invalid.
  auto task = per_file_task(31, 1);
  task->publisher = "OpenAI ";  // matches no provider
  task->prompts = {"p"};
  set_task_status(*task, "Asking OpenAI ");
  // The checks right after this call rely on paper 0's failure being recorded before
  // post_write_db_task returns.
  post_write_db_task(0, task);
  EXPECT_EQ(query("SELECT status || ': ' || response_from_ai FROM agent_task_detail WHERE task_id = 31"),
            std::vector<std::string>{"Failed: API URL is invalid!"});
  // "Failed(0/1, 1 failed)": no paper answered, one failed, and the task is no longer "Asking".
  EXPECT_EQ(status_of(31), "Failed(0/1, 1 failed)");
}

// A number used again replaces the earlier task whole: its rows, its
// prompt and its paper list; a result the earlier task still delivers is
// not recorded.
TEST_F(TaskStoreTest, TaskNumberUsedAgainReplacesTheTask) {
  json first = agent_request(9);
  first["docs"] = json::array({{{"id", "A1"}, {"path", "/a1.pdf"}, {"name", "A one"}},
                               {{"id", "A2"}, {"path", "/a2.pdf"}, {"name", "A two"}}});
  // The first task has two papers and the second, under the same number, has one; after the
  // second, only B1 and the new prompt remain.
  ASSERT_EQ(agent_route(first.dump())["Code"], 200);
  json second = agent_request(9);
  second["prompt"] = "second prompt";
  second["docs"] = json::array({{{"id", "B1"}, {"path", "/b1.pdf"}, {"name", "B one"}}});
  ASSERT_EQ(agent_route(second.dump())["Code"], 200);

  // Prompt and paper count are joined into one column: "second prompt1" is the new prompt with one
  // selected paper.
  EXPECT_EQ(query("SELECT prompt || select_papers_num FROM agent_tasks_info WHERE task_id = 9"),
            std::vector<std::string>{"second prompt1"});
  EXPECT_EQ(query("SELECT paper_key FROM agent_task_detail WHERE task_id = 9"), std::vector<std::string>{"B1"});
  const json all = get_all_agent_tasks_route();
  EXPECT_EQ(all["TaskStatus"][8]["Prompt"], "second prompt");
  EXPECT_EQ(all["TaskStatus"][8]["Papers"], json::parse(R"([{"PaperKey":"B1","PaperName":"B one"}])"));

  // The earlier task, as a call still in flight would hold it.
  auto earlier = std::make_shared<AgentTaskData>();
  earlier->task_id = 9;
  earlier->docs = {{"B1", "/b1.pdf", "B one"}};
  earlier->replaced = true;
  // A replaced task's result is refused: record_task_result returns false and writes nothing.
  EXPECT_FALSE(record_task_result(*earlier, 0, true, "late answer"));
  set_task_status(*earlier, "Asking OpenAI");
  // Both the late answer and the status change were ignored: the paper is still "start" and the
  // task "Waiting".
  EXPECT_EQ(query("SELECT status FROM agent_task_detail WHERE task_id = 9"), std::vector<std::string>{"start"});
  EXPECT_EQ(query("SELECT status FROM agent_tasks_info WHERE task_id = 9"), std::vector<std::string>{"Waiting"});
  EXPECT_EQ(status_of(9), "Waiting");
}

// The two-page paper shows its pages joined with a line break. The 45-page paper is cut to exactly
// kMaxPaperTextBytes, starting from its first sentence.
TEST(PaperText, PagesJoinedWithLineBreaksAndCutAt100000Bytes) {
  TempDir dir;
  pdf_fixtures::Document short_paper;
  short_paper.pages = {{"Alpha first page"}, {"Beta second page"}};
  pdf_fixtures::write_pdf(dir.file("short.pdf"), short_paper);
  const std::string text = paper_text_for_prompt(dir.file("short.pdf")).text;
  EXPECT_NE(text.find("Alpha first page"), std::string::npos) << text;
  EXPECT_LT(text.find("Alpha first page"), text.find("\nBeta second page")) << text;

  pdf_fixtures::Document long_paper;
  for (int p = 0; p < 45; ++p) long_paper.pages.push_back(pdf_fixtures::body_lines("Page " + std::to_string(p), 45));
  pdf_fixtures::write_pdf(dir.file("long.pdf"), long_paper);
  const std::string cut = paper_text_for_prompt(dir.file("long.pdf")).text;
  EXPECT_EQ(cut.size(), kMaxPaperTextBytes);
  EXPECT_EQ(cut.rfind("Page 0 sentence 0", 0), 0u) << cut.substr(0, 80);

  // A missing file gives empty text and an empty failure.
  const PaperText missing = paper_text_for_prompt(dir.file("missing.pdf"));
  EXPECT_EQ(missing.text + missing.failure, "");

  // What is not a regular file fails at once, without blocking on it: a
  // FIFO nobody writes to, a folder, a character device.
  ASSERT_EQ(::mkfifo(dir.file("fifo.pdf").c_str(), 0600), 0);
  // A FIFO with no writer, a folder and /dev/zero are each refused with the same message naming
  // the path, and no text is read.
  for (const std::string& path : {dir.file("fifo.pdf"), dir.path(), std::string("/dev/zero")}) {
    const PaperText paper = paper_text_for_prompt(path);
    EXPECT_EQ(paper.failure, "the paper's file is not a regular file: " + path);
    EXPECT_EQ(paper.text, "");
  }
  // The prompt is the context, a fixed line holding the question, and a "Reply in" line with the
  // language. For example, ("ctx", "why?", "de-DE") gives three lines ending "Reply in de-DE".
  EXPECT_EQ(build_prompt("ctx", "why?", "de-DE"),
            "ctx\nBased on the above context information, answer the question: why?\nReply in de-DE");
}

}  // namespace
