// "buildIndex" through the service's own general index: one documents job
// at a time, each storage item indexed once.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/settings.h"
#include "ingest/documents_jobs.h"
#include "ingest/indexing_state.h"
#include "rpc/methods.h"
#include "rpc/rpc_endpoint.h"
#include "tests/ingest/office_fixtures.h"
#include "tests/ingest/pdf_fixtures.h"
#include "tests/support/temp_dir.h"
#include "text_search/inverted_index.h"

namespace {

bool recorded(const std::string& identity) {
  return mydocs_text_index().hasSourceIdentity(identity);
}

// "buildIndex" queues one job at a time; once it has run, a second job finds
// every item recorded. No runner thread exists in this program, so the test
// runs the queued job itself.
TEST(BuildIndex, OneJobAtATimeAndEachItemOnce) {
  TempDir index_dir;
  mydocs_text_index().load_index(index_dir.path());
  k_pdf_worker_path = LUMENFOLD_AGENT_EXE;
  TempDir data;
  write_file(data.file("storage/BUILD001/.zotero-ft-cache"), "first build item");
  write_file(data.file("storage/BUILD002/.zotero-ft-cache"), "second build item");
  write_docx(data.file("storage/other/build.docx"), word_paragraph({"build word file"}));
  pdf_fixtures::write_pdf(data.file("storage/other/build.pdf"), {"", {}, {{"build pdf file"}}});
  set_zotero_data_dir(data.path());
  const nlohmann::json params = {{"source", "zotero"}};

  ASSERT_FALSE(documents_jobs_pending());
  EXPECT_EQ(quirewise_rpc::rpc_build_index(params)["started"], true);
  EXPECT_EQ(quirewise_rpc::rpc_build_index(params)["started"], false);  // the first one waits
  const int before = mydocs_text_index().sourceCount();
  ASSERT_TRUE(process_next_documents_job(0));
  EXPECT_FALSE(documents_jobs_pending());
  EXPECT_EQ(mydocs_text_index().sourceCount(), before + 4);
  EXPECT_TRUE(recorded("zotero:BUILD001"));

  EXPECT_EQ(quirewise_rpc::rpc_build_index(params)["started"], true);
  ASSERT_TRUE(process_next_documents_job(0));
  EXPECT_EQ(mydocs_text_index().sourceCount(), before + 4);

  TempDir empty;
  set_zotero_data_dir(empty.path());
  EXPECT_EQ(quirewise_rpc::rpc_build_index(params)["started"], false);
  EXPECT_FALSE(documents_jobs_pending());
  EXPECT_THROW(quirewise_rpc::rpc_build_index({{"source", "zotero-group:7"}}), quirewise_rpc::DomainError);
}

}  // namespace
