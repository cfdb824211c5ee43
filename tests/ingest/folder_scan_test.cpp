// Folder scans over a small tree written by the test: which files become
// which job entries, and which folders are skipped.
#include "ingest/folder_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "tests/support/temp_dir.h"

namespace {

using Entry = std::tuple<std::string, std::string, std::string>;  // type, name, path below the root

std::vector<Entry> scan_entries(const std::string& root) {
  MyDocsData job;
  scanDirectory(root, job);
  std::vector<Entry> entries;
  for (const FileDetail& file : job.files) {
    EXPECT_EQ(file.path.rfind(root + "/", 0), 0u) << file.path;
    entries.emplace_back(file.type, file.name, file.path.substr(root.size() + 1));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(FolderScan, WhatTheScanRecords) {
  TempDir dir;
  const std::string root = dir.file("Zotero");
  const char* files[] = {
      "storage/ABCD1234/paper.pdf", "storage/ABCD1234/.zotero-ft-cache",  // cache stands for the item
      "storage/EFGH5678/paper.pdf",                                        // item PDF without cache
      "storage/EFGH5678/notes.txt",
      "storage/ABCD12345/long.pdf",      // 9-byte folder name
      "storage/ABCD-234/dash.pdf",       // not letters and digits
      "papers/IJKL9012/paper.pdf",       // parent is not "storage"
      "storage/Report.PDF", "storage/Slides.PPTX", "storage/report.docx",
      "storage/readme.md", "storage/data.xlsx", "storage/.pdf",
      "storage/MNOP3456/.zotero-ft-cache",  // cache without PDF
      "storage/proj/Node_Modules", "storage/proj/inside.pdf",           // project marker file, any case
      "storage/tool/venv/lib.pdf", "storage/tool/tool.pdf",             // marker folder: skipped whole
      "storage/deep/er/QRST7890/x.pdf",                                 // key folder, parent "er"
  };
  for (const char* file : files) write_file(root + "/" + file, "x");

  const std::vector<Entry> expected = {
      {"docx", "report.docx", "storage/report.docx"},
      {"pdf", "Report.PDF", "storage/Report.PDF"},
      {"pdf", "dash.pdf", "storage/ABCD-234/dash.pdf"},
      {"pdf", "long.pdf", "storage/ABCD12345/long.pdf"},
      {"pdf", "paper.pdf", "papers/IJKL9012/paper.pdf"},
      {"pdf", "x.pdf", "storage/deep/er/QRST7890/x.pdf"},
      {"pptx", "Slides.PPTX", "storage/Slides.PPTX"},
      {"zotero-ft", "ABCD1234", "storage/ABCD1234/.zotero-ft-cache"},
      {"zotero-ft", "EFGH5678", "storage/EFGH5678/paper.pdf"},
      {"zotero-ft", "MNOP3456", "storage/MNOP3456/.zotero-ft-cache"},
  };
  EXPECT_EQ(scan_entries(root), expected);

  // The storage folder scanned on its own gives the same item entries.
  MyDocsData job;
  scanDirectory(root + "/storage/", job);
  EXPECT_EQ(std::count_if(job.files.begin(), job.files.end(),
                          [](const FileDetail& f) { return f.type == "zotero-ft"; }),
            3);
}

TEST(FolderScan, NothingToScan) {
  TempDir dir;
  write_file(dir.file("marked/.git/HEAD"), "ref");
  write_file(dir.file("marked/ABCD1234/a.pdf"), "x");
  write_file(dir.file("file.pdf"), "x");
  for (const std::string& path : {dir.file("marked"), dir.file("missing"), dir.file("file.pdf")}) {
    MyDocsData job;
    scanDirectory(path, job);
    EXPECT_TRUE(job.files.empty()) << path;
  }
  EXPECT_TRUE(containsProjectIndicator(dir.file("marked")));
  EXPECT_FALSE(containsProjectIndicator(dir.file("missing")));
}

// Links to folders are followed, each folder once: a link back to an
// ancestor ends instead of recursing, and a folder reached twice is listed once.
TEST(FolderScan, FolderLinksFollowedOnce) {
  TempDir dir;
  const std::string root = dir.file("root");
  write_file(root + "/a/one.pdf", "x");
  write_file(dir.file("outside/two.docx"), "x");
  ASSERT_EQ(::symlink(root.c_str(), (root + "/a/back").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("outside").c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("outside").c_str(), (root + "/a/out2").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), (root + "/dangling.pdf").c_str()), 0);
  const auto entries = scan_entries(root);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(std::get<1>(entries[0]), "two.docx");
  EXPECT_EQ(std::get<2>(entries[1]), "a/one.pdf");
}

}  // namespace
