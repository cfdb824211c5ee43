// Small Word and PowerPoint packages written at test time: the XML parts the
// parsers read, zipped with libzip in the order given.
#pragma once

#include <string>
#include <utility>
#include <vector>

using ZipParts = std::vector<std::pair<std::string, std::string>>;  // entry name, bytes

// Writes a zip package holding `parts` (deflated, in the given order).
void write_zip(const std::string& path, const ZipParts& parts);

// The body XML of a Word document around `body_xml` (children of w:body).
std::string word_document_xml(const std::string& body_xml);
// A paragraph with one run per piece of text.
std::string word_paragraph(const std::vector<std::string>& runs);
// A table; each row is a list of cell texts.
std::string word_table(const std::vector<std::vector<std::string>>& rows);
// A minimal .docx with the given body children.
void write_docx(const std::string& path, const std::string& body_xml);

// A slide (or notes slide) part whose text boxes hold `texts`.
std::string slide_xml(const std::vector<std::string>& texts);
// A chart part with one title text and the given values.
std::string chart_xml(const std::string& title, const std::vector<std::string>& values);
