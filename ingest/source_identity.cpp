/*
 * Picks the public or private documents index, passes identity checks and records through to it,
 * and offers two path helpers that work on "/"-separated strings only.
 */
#include "ingest/source_identity.h"

InvertedIndex& documents_index(bool is_private) {
  return is_private ? mydocs_private_text_index() : mydocs_text_index();
}

bool identity_recorded(InvertedIndex& index, const std::string& identity) {
  return index.hasSourceIdentity(identity);
}

bool record_identity(InvertedIndex& index, const std::string& identity) {
  return index.recordSourceIdentity(identity);
}

std::string containing_folder_name(const std::string& path) {
  const auto last = path.rfind('/');
  if (last == std::string::npos || last == 0) return "";
  // Example: "/a/b/c.pdf" has last at 4 and before at 2, giving "b"; "c.pdf" and "/c.pdf" give "".
  const auto before = path.rfind('/', last - 1);
  if (before == std::string::npos) return "";
  return path.substr(before + 1, last - before - 1);
}

std::string zotero_storage_folder(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string suffix = "/storage";
  const bool named = dir.size() >= suffix.size() && dir.compare(dir.size() - suffix.size(), suffix.size(), suffix) == 0;
  return named ? dir : dir + suffix;
}

