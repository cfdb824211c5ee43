// A documents job seen as a re-scan of the library: what the scan found is
// compared with what the job's index holds (through the record of
// library_files.h), so that search shows the library as it is now.
//
// - A Zotero item folder or a local document that is new, or whose record
//   the index does not back, is indexed as before.
// - An item folder whose files changed (path, size or modification time of
//   its PDF or text cache) is read again; its new pages are added under the
//   same identity, and the old source is deleted once the new pages are
//   committed. A document whose file changed is hashed again: new content
//   is added under its new SHA-256, the old identity is deleted after the
//   commit unless another recorded file holds the same content.
// - An item whose files did not change but whose plug-in metadata ("/init"
//   "docs") differs from what is stored gets its stored pages re-added with
//   the new metadata, the old source deleted after the commit.
// - With a scan of a whole folder (`MyDocsData::root`): items of the index
//   whose folder under the root gives no file any more, and recorded
//   documents under the root that the scan did not find, leave the index;
//   so do the recorded documents (Office files, PDFs outside item folders)
//   under any other root, which belong to a library scanned before "/init"
//   named this one.
//   A file or folder that exists but cannot be read now is kept (it may come
//   back readable).
// - Files that did not change are skipped without being opened.
//
// The order (add, commit, then delete) means a crash never leaves a changed
// item unfindable: before the commit the old pages stand; after it both may
// stand for a while, and the record, saved last, still names the old
// signature, so the next scan replaces again.
//
// Thread safety: one object per job, made and finished on the job's thread;
// `note_*` may be called from the job's indexing threads, each position by
// one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ingest/folder_scan.h"
#include "ingest/library_files.h"
#include "ingest/storage_item_text.h"

class InvertedIndex;

// Called (on the job's thread) after a re-scan has replaced or deleted
// sources, so that caches of item metadata above this layer are dropped.
// Start-up connects it; the hook must be cheap and must not block.
void set_library_changed_hook(std::function<void()> hook);

enum class RescanAction {
  kIndex,    // read and index as a new file (skipped by identity when known)
  kReplace,  // item folder changed: read and add its pages anew
  kSkip,     // unchanged, or another entry of the same item handles it
};

class LibraryRescan {
 public:
  // Decides every file of `job` (which must outlive this object).
  explicit LibraryRescan(const MyDocsData& job);

  RescanAction action(size_t position) const { return actions_[position]; }
  size_t skipped() const { return skipped_; }

  // Adds the new pages of the changed item at `position` (kReplace), unless
  // they hold the same title and texts as the stored ones (a file touched,
  // or rewritten alike); returns the number of pages added.
  int32_t replace_item(size_t position, StorageItemText text);
  // The identity a document at `position` turned out to have.
  void note_document_identity(size_t position, std::string identity) { identities_[position] = std::move(identity); }

  // Re-adds the stored pages of unchanged items whose plug-in metadata
  // changed. Run after the job's pages are added, before the commit.
  void refresh_item_metadata();

  // After the job's pages are committed: deletes the sources replaced or
  // gone, then saves the record.
  void finish();

 private:
  // True when `sources` is one source whose stored pages hold `text`.
  bool stored_as(const std::vector<int32_t>& sources, const std::string& key, const StorageItemText& text) const;

  const MyDocsData& job_;
  InvertedIndex& index_;
  LibraryFiles files_;
  std::vector<RescanAction> actions_;
  std::vector<std::string> signatures_;  // items: of the whole item; documents: of the file
  std::vector<int32_t> added_;
  std::vector<char> same_text_;  // kReplace that found the stored text unchanged
  std::vector<std::string> identities_;
  std::vector<std::vector<int32_t>> replacing_;  // kReplace: the sources to delete after
  std::set<std::string> unchanged_items_;
  std::vector<int32_t> stale_sources_;
  size_t skipped_ = 0;
};
