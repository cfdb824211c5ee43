// Folder scans: find the documents below a folder (in practice the Zotero
// storage folder) and record them as the files of a documents job.
//
// A scan reads directory entries and names only, never file contents. It
// follows links to folders but enters each folder (device and inode) at most
// once per scan, so a link cycle cannot make it recurse without end.
//
// Thread safety: the functions keep no state between calls; the sets below
// are constants built during static construction.
#pragma once

#include <set>
#include <string>
#include <vector>

// One file found by a scan.
//   type "zotero-ft": a Zotero item's ".zotero-ft-cache" file, or the PDF of
//                     an item folder without one; name = the item key.
//   type "pdf", "docx", "pptx": any other such file; name = the file name.
struct FileDetail {
  std::string name;
  std::string type;
  std::string path;
};

// One documents job: the files in the order the scan found them, the
// private flag (private index and vector table instead of the general ones)
// and the folder scanned.
struct MyDocsData {
  std::vector<FileDetail> files;
  bool is_private = false;
  // The folder the scan walked whole (a storage scan's storage folder), or
  // "": the job then lists only some files, and what it does not list is
  // not taken as gone from the library.
  std::string root;
};

// Entry names (compared lower-cased) that mark a folder as a project tree.
extern const std::set<std::string> PROJECT_INDICATORS;
// Extensions (lower-cased, with the dot) a scan takes as documents.
extern const std::set<std::string> TARGET_EXTS;

// True when the folder directly holds an entry whose lower-cased name is a
// project marker. Never throws; a folder that cannot be listed answers false.
bool containsProjectIndicator(const std::string& path);

// Walks the folder tree at `path` depth first and appends what it finds to
// `job.files`. Folders that may not be read count as empty; other file-system
// errors are thrown (std::filesystem::filesystem_error).
void scanDirectory(const std::string& path, MyDocsData& job);

// True when `folder_name` is exactly 8 ASCII letters or digits (the shape of
// a Zotero item key).
bool is_zotero_key(const std::string& folder_name);
