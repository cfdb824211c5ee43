// Word (.docx) and PowerPoint (.pptx) files into the full-text index.
//
// Each file is read as a zip package, its text cut into chunks of about
// 16 KiB (ingest/office_text.h) and every chunk added as a document with
// page number 1; all chunks of a file share one document number from
// `global_docid`. A file's identity is the SHA-256 of its bytes, recorded
// before the first chunk is added: the same content is indexed once per
// index, and a file that yields no text stays recorded.
//
// Thread safety: may run on any thread; the index records the identity
// atomically (source_identity.h). Messages go to standard error, one
// line each; nothing is thrown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 0 done (also when the content was indexed before), -1 not a zip package,
// -2 no readable "word/document.xml", -3 XML not well-formed, -4 no body,
// -5 the document part exceeds the size limit. `pages` is left untouched
// (these files send no page list to embedding). `identity`, when given,
// receives the file's SHA-256 once it is known (indexed now or before).
int32_t parse_docx_file(const std::string& name, bool is_private, const std::string& path,
                        std::vector<std::string>& pages, std::string* identity = nullptr);

// 0 done (also when the content was indexed before), -1 not a zip package.
// `identity` as for parse_docx_file.
int32_t parse_pptx_file(const std::string& name, bool is_private, const std::string& path,
                        std::vector<std::string>& pages, std::string* identity = nullptr);
