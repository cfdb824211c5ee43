#include "ingest/group_item_indexing.h"

#include <mutex>

#include "ingest/pages_added_hook.h"
#include "ingest/indexing_state.h"
#include "text_search/inverted_index.h"

using json = nlohmann::json;

namespace {

bool string_at(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::vector<std::string> string_elements(const json& item, const char* key) {
  std::vector<std::string> out;
  auto it = item.find(key);
  if (it == item.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// A creator object gives its "name" when that is a string (even ""), else
// "firstName", a blank when the first name is not empty, and "lastName".
std::string creator_name(const json& creator) {
  std::string name;
  if (string_at(creator, "name", name)) return name;
  std::string first, last;
  string_at(creator, "firstName", first);
  string_at(creator, "lastName", last);
  name = first;
  if (!first.empty()) name += " ";
  return name + last;
}

}  // namespace

GroupItemRecord group_item_record(const json& item, const std::string& source) {
  GroupItemRecord record;
  DocumentMeta& meta = record.meta;
  meta.key = item["key"].get<std::string>();
  meta.fileHash = source + ":" + meta.key;
  meta.totalPages = 1;
  string_at(item, "title", meta.title);
  string_at(item, "abstractNote", meta.abstract);
  string_at(item, "date", meta.publishTime);
  auto creators = item.find("creators");
  if (creators != item.end() && creators->is_array()) {
    for (const auto& creator : *creators) {
      if (creator.is_string()) {
        meta.creators.push_back(creator.get<std::string>());
      } else if (creator.is_object()) {
        std::string name = creator_name(creator);
        if (!name.empty()) meta.creators.push_back(std::move(name));
      }
    }
  }
  meta.tags = string_elements(item, "tags");
  meta.collections = string_elements(item, "collections");
  std::string note;
  if (string_at(item, "noteHtml", note) && !note.empty()) meta.notes.push_back(std::move(note));
  auto annotation = item.find("annotation");
  if (annotation != item.end() && annotation->is_object()) {
    string_at(*annotation, "text", meta.annotation);
    std::string comment;
    if (string_at(*annotation, "comment", comment)) {
      if (!meta.annotation.empty()) meta.annotation += " ";
      meta.annotation += comment;
    }
  }

  record.text = meta.title;
  auto append = [&record](const std::string& part) {
    if (!part.empty()) record.text += "\n\n" + part;
  };
  append(meta.abstract);
  for (const auto& n : meta.notes) append(n);
  append(meta.annotation);
  return record;
}

int32_t quirewise_index_group_item(const json& item, const std::string& source) {
  if (!item.is_object()) return 0;
  auto key = item.find("key");
  if (key == item.end() || !key->is_string()) return 0;
  auto deleted = item.find("deleted");
  if (deleted != item.end() && deleted->is_boolean() && deleted->get<bool>()) return -1;

  const std::string identity = source + ":" + key->get<std::string>();
  {
    std::lock_guard<std::mutex> lock(g_indexed_docs_mutex);
    if (mydocs_text_index().seenFileHashes_.count(identity) > 0) return 0;
  }
  GroupItemRecord record = group_item_record(item, source);
  record.meta.docId = global_docid.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(g_indexed_docs_mutex);
    if (!mydocs_text_index().seenFileHashes_.insert(identity).second) return 0;
    mydocs_text_index().docCount_.fetch_add(1);
  }
  Document page;
  page.docId = record.meta.docId;
  page.pageNo = 1;
  page.text = std::move(record.text);
  const int32_t id = mydocs_text_index().addDocument(page, record.meta);
  std::vector<AddedPage> added;
  added.push_back({id, std::move(page.text)});
  report_pages_added(mydocs_text_index(), std::move(added));
  return 1;
}
