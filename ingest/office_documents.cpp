/*
 * Indexes Word and PowerPoint files: open the package, take the SHA-256 of the file, record that
 * identity in the chosen index and stop if it was already there, then cut the text into chunks and
 * add them all as pages of one document. A document number is drawn from the shared counter only
 * after the identity is recorded, so repeated content uses no number. The chunks go in through
 * add_source_pages, which also reports them to the page hook.
 */
#include "ingest/office_documents.h"

#include "base/logging.h"
#include <iostream>

#include "ingest/pages_added_hook.h"
#include "ingest/indexing_state.h"
#include "ingest/ingest_state.h"
#include "ingest/office_text.h"
#include "base/file_digest.h"
#include "ingest/source_identity.h"

namespace {

bool usable_digest(const std::string& digest) {
  // A digest starting with "Error" is a failure message from getFileSHA256, not a hash.
  return !digest.empty() && digest.rfind("Error", 0) != 0;
}

DocumentMeta file_meta(const std::string& name, const std::string& path, const std::string& digest) {
  DocumentMeta meta;
  // The counter is shared by all threads; fetch_add gives each file its own number.
  meta.docId = ingest_state().global_docid.fetch_add(1);
  meta.fileHash = digest;
  // The containing folder's name becomes the document's key.
  meta.key = containing_folder_name(path);
  meta.fileName = name;
  meta.totalPages = 0;
  return meta;
}

// Every chunk of a file is one page numbered 1 under the file's meta; the
// chunks are added together.
void add_chunks(InvertedIndex& index, const DocumentMeta& meta, std::vector<std::string>& chunks) {
  // addDocuments takes parallel vectors, so the meta is repeated once per chunk; every chunk
  // shares the file's docId and page 1, and the chunk texts are moved, not copied.
  std::vector<Document> docs(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    docs[i].docId = meta.docId;
    docs[i].pageNo = 1;
    docs[i].text = std::move(chunks[i]);
  }
  add_source_pages(index, docs, std::vector<DocumentMeta>(docs.size(), meta));
}

}  // namespace

int32_t parse_docx_file(const std::string& name, bool is_private, const std::string& path,
                        std::vector<std::string>& pages, std::string* identity) {
  pugi::xml_document doc;
  pugi::xml_node body;
  const int32_t opened = open_docx_body(path, doc, body);
  if (opened != kDocxOk) return opened;

  // Without a digest the file could be neither recognised again nor told
  // apart from other unreadable files; leave it for a later job.
  const std::string digest = getFileSHA256(path);
  if (!usable_digest(digest)) {
    print_error_line("Can't read file: " + path);
    return kDocxNotZip;
  }
  // Set before record_identity, so the caller learns the identity even when the content was
  // indexed before.
  if (identity) *identity = digest;
  InvertedIndex& index = documents_index(is_private);
  // False means this index already holds the content; that counts as done and returns 0.
  if (!record_identity(index, digest)) return 0;
  const DocumentMeta meta = file_meta(name, path, digest);
  std::vector<std::string> chunks = docx_body_chunks(body);
  add_chunks(index, meta, chunks);
  return 0;
}

int32_t parse_pptx_file(const std::string& name, bool is_private, const std::string& path,
                        std::vector<std::string>& pages, std::string* identity) {
  const auto package = ZipPackage::open(path);
  // The digest is computed only when the package opens; either failure gives the same message and
  // -1.
  const std::string digest = package ? getFileSHA256(path) : std::string();
  if (!package || !usable_digest(digest)) {
    print_error_line("Can not open file: " + path);
    return -1;
  }
  if (identity) *identity = digest;
  InvertedIndex& index = documents_index(is_private);
  if (!record_identity(index, digest)) return 0;
  const DocumentMeta meta = file_meta(name, path, digest);
  std::vector<std::string> chunks;
  // Chunks are moved out of the callback's argument as pptx_text_chunks produces them.
  pptx_text_chunks(*package, path, [&chunks](std::string& chunk) { chunks.push_back(std::move(chunk)); });
  add_chunks(index, meta, chunks);
  return 0;
}
