/*
 * Turns one group library item (JSON) into a single page of the general full-text index, recorded
 * under the identity source + ":" + key. `quirewise_index_group_item` builds the record with
 * `group_item_record` and compares it with the stored page through `stored_as`. It skips unchanged
 * items. Otherwise it takes a new source number, records a new identity, adds the page, and then
 * either deletes the old sources or hands them to the caller through `replaced`. The forget
 * functions remove pages by one identity or by every identity with the group's prefix.
 */
#include "ingest/group_item_indexing.h"

#include "base/json_text.h"
#include "ingest/creator_names.h"
#include "ingest/pages_added_hook.h"
#include "ingest/indexing_state.h"
#include "ingest/ingest_state.h"
#include "ingest/source_identity.h"
#include "text_search/index_files.h"

using json = nlohmann::json;

namespace {

// Missing key or non-array value gives an empty list; non-string elements are dropped without
// error.
std::vector<std::string> string_elements(const json& item, const char* key) {
  std::vector<std::string> out;
  auto it = item.find(key);
  if (it == item.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// True when `sources` is one source whose single stored page holds the
// record's text and metadata as they are stored (lists joined by spaces).
bool stored_as(InvertedIndex& index, const std::vector<int32_t>& sources, const GroupItemRecord& record) {
  // More than one source, or a source with other than one page, never matches, so such an item is
  // always re-indexed into a single fresh page.
  if (sources.size() != 1) return false;
  const std::vector<int32_t> pages = index.pagesOfSource(sources.front());
  if (pages.size() != 1) return false;
  const InvertedIndex::IndexView view = index.getView();  // keeps the page alive
  const Document* doc = index.getDocument(pages.front());
  const DocumentMeta* meta = index.getDocumentMeta(pages.front());
  if (doc == nullptr || meta == nullptr) return false;  // not sealed yet: replace to be sure
  const DocumentMeta& want = record.meta;
  // Lists are compared joined, so {"a b"} and {"a","b"} both give "a b" and count as unchanged.
  return getDocText(doc) == record.text && meta->key == want.key && meta->title == want.title &&
         meta->abstract == want.abstract && meta->publishTime == want.publishTime &&
         meta->annotation == want.annotation && join_list(meta->creators) == join_list(want.creators) &&
         join_list(meta->tags) == join_list(want.tags) && join_list(meta->notes) == join_list(want.notes) &&
         join_list(meta->collections) == join_list(want.collections);
}

}  // namespace

GroupItemRecord group_item_record(const json& item, const std::string& source) {
  GroupItemRecord record;
  DocumentMeta& meta = record.meta;
  // Precondition: `item` holds a string "key"; the same source:key string is stored as fileHash
  // and used as the identity.
  meta.key = item["key"].get<std::string>();
  meta.fileHash = source + ":" + meta.key;
  meta.totalPages = 1;
  meta.title = string_member(item, "title");
  meta.abstract = string_member(item, "abstractNote");
  meta.publishTime = string_member(item, "date");
  auto creators = item.find("creators");
  if (creators != item.end() && creators->is_array()) {
    for (const auto& creator : *creators) {
      // A string creator is kept as sent; an object that names nobody adds
      // no creator.
      std::optional<std::string> name = creator_name(creator, CreatorNameForm::kFullName);
      if (name && (creator.is_string() || !name->empty())) meta.creators.push_back(std::move(*name));
    }
  }
  meta.tags = string_elements(item, "tags");
  meta.collections = string_elements(item, "collections");
  std::string note = string_member(item, "noteHtml");
  if (!note.empty()) meta.notes.push_back(std::move(note));
  auto annotation = item.find("annotation");
  if (annotation != item.end() && annotation->is_object()) {
    meta.annotation = string_member(*annotation, "text");
    // Text and comment are joined by one space: text "x", comment "y" gives "x y"; comment alone
    // gives "y".
    if (std::optional<std::string> comment = string_at(*annotation, "comment")) {
      if (!meta.annotation.empty()) meta.annotation += " ";
      meta.annotation += *comment;
    }
  }

  // The page text is the title, then abstract, each note and annotation, each after a blank line
  // with empty parts skipped: title "T", abstract "", annotation "A" gives "T\n\nA".
  record.text = meta.title;
  auto append = [&record](const std::string& part) {
    if (!part.empty()) record.text += "\n\n" + part;
  };
  append(meta.abstract);
  for (const auto& n : meta.notes) append(n);
  append(meta.annotation);
  return record;
}

int32_t quirewise_index_group_item(const json& item, const std::string& source, std::vector<int32_t>* replaced) {
  if (!item.is_object()) return 0;
  auto key = item.find("key");
  if (key == item.end() || !key->is_string()) return 0;
  auto deleted = item.find("deleted");
  // A deleted item returns -1 before the index is touched; removing it is left to the forget
  // functions.
  if (deleted != item.end() && deleted->is_boolean() && deleted->get<bool>()) return -1;

  const std::string identity = source + ":" + key->get<std::string>();
  InvertedIndex& index = documents_index(false);
  GroupItemRecord record = group_item_record(item, source);
  std::vector<int32_t> previous;
  // A recorded identity whose page matches the record, or that has no sources yet, is left alone
  // and returns 0.
  if (identity_recorded(index, identity)) {
    previous = index.sourcesWithIdentity(identity);
    if (previous.empty() || stored_as(index, previous, record)) return 0;
  }
  record.meta.docId = ingest_state().global_docid.fetch_add(1);
  // Only a new identity is recorded here, by the index's atomic test-and-record; when that fails,
  // nothing is added.
  if (previous.empty() && !record_identity(index, identity)) return 0;
  Document page;
  page.docId = record.meta.docId;
  page.pageNo = 1;
  page.text = std::move(record.text);
  // The new page is added before the old sources are deleted, so a search never finds the item
  // missing in between.
  const int32_t id = index.addDocument(page, record.meta);
  // With `replaced`, the old sources stay until the caller deletes them via
  // `quirewise_drop_replaced_group_items`.
  if (replaced)
    replaced->insert(replaced->end(), previous.begin(), previous.end());
  else
    index.deleteSources(previous);
  std::vector<AddedPage> added;
  added.push_back({id, std::move(page.text)});
  // Hands the new page's id and text to the pages-added hook.
  report_pages_added(index, std::move(added));
  return 1;
}

size_t quirewise_drop_replaced_group_items(const std::vector<int32_t>& replaced) {
  return documents_index(false).deleteSources(replaced);
}

size_t quirewise_forget_group_item(const std::string& source, const std::string& key) {
  return documents_index(false).deleteSourceIdentity(source + ":" + key);
}

size_t quirewise_forget_group(const std::string& source) {
  InvertedIndex& index = documents_index(false);
  // The prefix ends with ":" so that forgetting group "ab" does not match "abc:K1", which belongs
  // to group "abc".
  const std::string prefix = source + ":";
  return index.deleteSources(
      index.sourcesWhere([&prefix](const std::string& identity) { return identity.starts_with(prefix); }));
}
