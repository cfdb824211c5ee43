// The typed vector table over the loaded engine: records stored with their
// own layout (8-byte page ids, 4-byte document ids), integers read back
// from the engine's decimal text into typed hits, counts, the schema a name
// calls for, and tables found again on disk by a second engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/settings.h"
#include "semantic/vector_engine.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<float> unit(int axis) {
  std::vector<float> v(kEmbeddingDim, 0.0f);
  v[static_cast<size_t>(axis)] = 1.0f;
  return v;
}

void load(VectorEngine& engine) {
  std::string error;
  ASSERT_TRUE(engine.load_library(std::filesystem::path(LUMENFOLD_AGENT_EXE).parent_path().string(), error)) << error;
}

TEST(VectorTable, TypedRecordsAndHitsAcrossBothSchemasAndARestart) {
  TempDir root;
  parsed_pages_vdb_dir = root.file("vectors");
  const int64_t big_id = 5'000'000'000;  // needs all 8 bytes of a page id
  {
    VectorEngine engine;
    load(engine);
    ASSERT_TRUE(engine.init_vdb_engines());
    EXPECT_TRUE(std::filesystem::is_directory(root.file("vectors/default")));
    EXPECT_EQ(engine.find("pages"), nullptr);

    StatusOr<const VectorTable*> pages = engine.open("pages");
    ASSERT_TRUE(pages.ok()) << pages.message();
    EXPECT_EQ(engine.open("pages").value(), pages.value());  // one table per name
    ASSERT_TRUE(pages.value()->upsert(PageRecord{big_id, 7, "page text", "paper.pdf", unit(0)}).ok());
    ASSERT_TRUE(pages.value()->upsert(PageRecord{-3, 8, "other", "b.pdf", unit(1)}).ok());
    // The same key again replaces the page.
    ASSERT_TRUE(pages.value()->upsert(PageRecord{-3, 9, "replaced", "b.pdf", unit(1)}).ok());
    EXPECT_EQ(pages.value()->count().value(), 2);

    const StatusOr<VectorHits> found = pages.value()->search(
        unit(1), 2, VectorMetric::kL2, ScoreWindow{-999.0, 9999999.0},
        kIdField | kPageNoField | kPageContentField | kSourceField);
    ASSERT_TRUE(found.ok()) << found.message();
    EXPECT_EQ(found.value().total, 2);
    ASSERT_EQ(found.value().hits.size(), 2u);
    const VectorHit& best = found.value().hits[0];
    EXPECT_EQ(best.id, -3);
    EXPECT_EQ(best.document_id(), -3);
    EXPECT_EQ(best.page_no, 9);
    EXPECT_EQ(best.page_content, "replaced");
    EXPECT_EQ(best.source, "b.pdf");
    EXPECT_NEAR(best.score, 0.0, 1e-6);
    const VectorHit& second = found.value().hits[1];
    EXPECT_EQ(second.id, big_id);
    EXPECT_EQ(second.document_id(), std::nullopt);  // beyond 32 bits
    EXPECT_EQ(second.page_no, 7);

    // Only the fields asked for.
    const StatusOr<VectorHits> ids = pages.value()->search(unit(0), 1, VectorMetric::kInnerProduct,
                                                           ScoreWindow{0.5, 1.0}, kPageNoField);
    ASSERT_TRUE(ids.ok());
    ASSERT_EQ(ids.value().hits.size(), 1u);
    EXPECT_EQ(ids.value().hits[0].page_no, 7);
    EXPECT_FALSE(ids.value().hits[0].id);
    EXPECT_FALSE(ids.value().hits[0].page_content);

    // A local-documents table by its name: 4-byte ids.
    StatusOr<const VectorTable*> general = engine.open(kMyDocsVecDB);
    ASSERT_TRUE(general.ok()) << general.message();
    ASSERT_TRUE(general.value()->upsert(std::vector<DocumentRecord>{{42, unit(2)}, {43, unit(3)}}).ok());
    EXPECT_EQ(general.value()->count().value(), 2);
    const StatusOr<VectorHits> near = general.value()->search(unit(3), 1, VectorMetric::kInnerProduct,
                                                              ScoreWindow{0.0, 1.0}, kIdField);
    ASSERT_TRUE(near.ok());
    ASSERT_EQ(near.value().hits.size(), 1u);
    EXPECT_EQ(near.value().hits[0].document_id(), 43);
    // A vector of the wrong length is refused with the engine's message.
    EXPECT_EQ(general.value()->upsert(DocumentRecord{44, std::vector<float>(10, 1.0f)}).message(), "Add doc error!");
    EXPECT_FALSE(general.value()->search(std::vector<float>(10, 1.0f), 1, VectorMetric::kL2, ScoreWindow{0, 1}, kIdField)
                     .ok());
  }
  // Another engine (a restart) finds both tables on disk, with their
  // schemas: the local-documents table has no page fields.
  VectorEngine restarted;
  load(restarted);
  ASSERT_TRUE(restarted.init_vdb_engines());
  const VectorTable* pages = restarted.find("pages");
  const VectorTable* general = restarted.find(kMyDocsVecDB);
  ASSERT_NE(pages, nullptr);
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(pages->count().value(), 2);
  EXPECT_EQ(general->count().value(), 2);
  const StatusOr<VectorHits> hit = general->search(unit(2), 1, VectorMetric::kInnerProduct, ScoreWindow{0.0, 1.0},
                                                   kIdField | kPageNoField);
  ASSERT_TRUE(hit.ok());
  ASSERT_EQ(hit.value().hits.size(), 1u);
  EXPECT_EQ(hit.value().hits[0].document_id(), 42);
  EXPECT_FALSE(hit.value().hits[0].page_no);
}

TEST(VectorTable, NoTableWithoutTheLibraryOrTheTablesFolder) {
  TempDir root;
  parsed_pages_vdb_dir = root.file("vectors");
  VectorEngine unloaded;
  EXPECT_FALSE(unloaded.init_vdb_engines());
  EXPECT_FALSE(unloaded.open("pages").ok());

  VectorEngine engine;
  load(engine);
  // The tables' folder was never made: no table, and nothing written.
  EXPECT_FALSE(engine.open("pages").ok());
  EXPECT_FALSE(std::filesystem::exists(root.file("vectors/default/pages")));
  // An existing folder that is no table is set aside and the name made again.
  write_file(root.file("vectors/default/broken/data/schema.json"), "not json");
  StatusOr<const VectorTable*> broken = engine.open("broken");
  ASSERT_TRUE(broken.ok()) << broken.message();
  EXPECT_EQ(broken.value()->count().value(), 0);
}

}  // namespace
