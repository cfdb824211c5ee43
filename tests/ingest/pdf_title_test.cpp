// Title detection and the reference-list cut: the rules on plain text, and
// through real PDFs written by the fixtures.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ingest/pdf_document.h"
#include "ingest/pdf_text.h"
#include "ingest/reference_cut.h"
#include "ingest/title_detection.h"
#include "base/file_reading.h"
#include "tests/ingest/pdf_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using pdf_fixtures::Document;
using pdf_fixtures::Line;

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(TitleRules, MetadataAndBookmarkAcceptance) {
  struct Case {
    std::string text;
    std::optional<std::string> metadata;
    std::optional<std::string> bookmark;
  };
  const std::vector<Case> cases = {
      // Placeholders that converters write: a file name, a citation line.
      {"Microsoft Word - paper.docx", std::nullopt, "Microsoft Word - paper.docx"},
      {"Electron. Commun. Probab. 0 (2020), https://doi.org/10.1214/YY-TN", std::nullopt,
       "Electron. Commun. Probab. 0 (2020), https://doi.org/10.1214/YY-TN"},
      // Each placeholder rule alone.
      {"Microsoft Word - Graph Kernels for Chemistry", std::nullopt, "Microsoft Word - Graph Kernels for Chemistry"},
      {"Graph kernels for chemistry.docx", std::nullopt, "Graph kernels for chemistry.docx"},
      {"Graph kernels, http://example.org/gk", std::nullopt, "Graph kernels, http://example.org/gk"},
      {"Graph kernels, https://example.org/gk", std::nullopt, "Graph kernels, https://example.org/gk"},
      {"Graph kernels, doi.org/10.1214/YY-TN", std::nullopt, "Graph kernels, doi.org/10.1214/YY-TN"},
      // One word names a part of a document, not a paper.
      {"Untitled", std::nullopt, std::nullopt},
      {"Figures", std::nullopt, std::nullopt},
      {"ICML Paper Template", std::nullopt, "ICML Paper Template"},
      {"ALL CAPS TITLE", std::nullopt, "ALL CAPS TITLE"},
      {"1 Introduction", "1 Introduction", std::nullopt},
      {"I. INTRODUCTION", std::nullopt, std::nullopt},
      {"Abstract", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(title_from_metadata(c.text), c.metadata) << c.text;
    EXPECT_EQ(title_from_bookmark(c.text), c.bookmark) << c.text;
  }
}

TEST(TitleRules, FirstPageLayout) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      // The venue line is skipped, the second title line continues it, the
      // author line (uppercase start with a comma) stops it.
      {{"Published in Proceedings of the 3rd Conference", "Neural Machine Translation by Jointly",
        "Learning to Align and Translate", "A. Author, B. Author"},
       "Neural Machine Translation by Jointly Learning to Align and Translate"},
      // One blank, under 25 bytes, uppercase start: not a continuation.
      {{"Deep Residual Learning for", "Image Recognition", "Kaiming He"}, "Deep Residual Learning for"},
      // Hyphen at the end joins without a blank; a year stops the title.
      {{"A Study of Hyper-", "parameter Tuning at Scale", "Submitted 2021"}, "A Study of Hyper-parameter Tuning at Scale"},
      // Candidate only at line 5 (short, numeric, e-mail and date lines
      // before it): no first-page title.
      {{"short", "12345", "x@y.org", "March 3 of some year", "2", "A Long Enough Candidate Title Line"}, std::nullopt},
      // Sentence openers are skipped from line 2 on.
      {{"tiny", "ok", "This paper studies things at length", "Graph Kernels for Chemistry"}, "Graph Kernels for Chemistry"},
      // The title's last word alone on a line goes on it; a lower-case scrap does not.
      {{"DNAcopy: A Package for Analyzing DNA Copy", "Data", "1 2"}, "DNAcopy: A Package for Analyzing DNA Copy Data"},
      {{"Visualising Very Long Data Vectors", "and"}, "Visualising Very Long Data Vectors"},
      // A name with initials is an author, not the title's next line (OCR'd
      // pages have no type sizes to tell them apart).
      {{"HowTo: get pretty HTML output for my gene list", "James W. MacDonald", "November 1, 2022"},
       "HowTo: get pretty HTML output for my gene list"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(title_from_first_page(join_lines(c.lines)), c.title) << join_lines(c.lines);
  }
}

TEST(TitleRules, FileName) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/lib/Author et al. - 2020 - Attention_is_all.pdf", "Attention is all"},
      {"/lib/ab.pdf", "ab"},
      {"draft-final.pdf", "draft final"},
      {"/lib/Smith et al. - 2019 - ab.pdf", "Smith et al.   2019   ab"},
      {"/lib/.pdf", std::nullopt},
      {"/lib/notes", "notes"},
  };
  for (const auto& [path, title] : cases) EXPECT_EQ(title_from_file_name(path), title) << path;
}

TEST(TitleRules, ExtractTitleFromPdfs) {
  using pdf_fixtures::centered;
  using pdf_fixtures::placed;
  TempDir dir;
  const std::string star = "\xE2\x88\x97";  // author footnote mark
  const pdf_fixtures::Page plain = {Line("A Theory of Learned Index Structures", 16), Line(""),
                                    Line("Alice Author, Bob Writer"), Line("Abstract")};
  // Title over side-by-side author blocks with footnote marks, affiliations
  // and e-mail addresses, then a centred abstract heading.
  const pdf_fixtures::Page single_column = {
      centered("Attention Is All You Need", 17), Line(""),
      placed("Ashish Vaswani" + star, 10, 100, false), placed("Noam Shazeer" + star, 10, 250, true),
      placed("Niki Parmar" + star, 10, 400, true),
      placed("Google Brain", 10, 100, false), placed("Google Brain", 10, 250, true),
      placed("Google Research", 10, 400, true),
      placed("avaswani@google.com", 9, 100, false), placed("noam@google.com", 9, 250, true),
      placed("nikip@google.com", 9, 400, true), Line(""),
      centered("Abstract", 12),
      Line("The dominant sequence transduction models are based on complex recurrent networks."),
  };
  // Venue line, a title over two lines, authors with commas.
  const pdf_fixtures::Page venue_two_lines = {
      Line("Published as a conference paper at ICLR 2015", 9),
      centered("Neural Machine Translation by Jointly", 16), centered("Learning to Align and Translate", 16),
      Line(""), centered("Dzmitry Bahdanau, Kyunghyun Cho, Yoshua Bengio", 10),
      centered("Jacobs University Bremen, Germany", 10), Line(""), centered("ABSTRACT", 11),
      Line("Neural machine translation is a recently proposed approach to machine translation."),
  };
  // Author names side by side without marks: each comes out as a line of
  // its own ("Kaiming He": one blank, short) and ends the title.
  const pdf_fixtures::Page names_side_by_side = {
      centered("Deep Residual Learning for Image Recognition", 20), Line(""),
      placed("Kaiming He", 11, 90, false), placed("Xiangyu Zhang", 11, 230, true),
      placed("Shaoqing Ren", 11, 380, true), centered("Microsoft Research", 10),
      centered("{kahe, v-xiangz, v-shren}@microsoft.com", 9), Line(""), Line("Abstract", 11),
      Line("Deeper neural networks are more difficult to train than shallow ones."),
  };
  // A journal header fills the first four lines; the title below it is set
  // in the largest type and found by its size.
  const pdf_fixtures::Page journal_header = {
      Line("IEEE Transactions on Knowledge Discovery", 9), Line("2020-01-15", 9),
      Line("Copyright by the authors", 9), Line("Vol. 12", 9),
      centered("Graph Kernels for Molecules at Scale", 16), Line("Alice Author, Bob Writer"),
  };
  // Layouts that text lines alone get wrong, from real papers.
  const std::vector<Line> body = pdf_fixtures::body_lines("The body of the paper", 12);
  auto with_body = [&](pdf_fixtures::Page page) {
    page.insert(page.end(), body.begin(), body.end());
    return page;
  };
  auto bold = [](Line line) {
    line.bold = true;
    return line;
  };
  // Conference header in bold, a paper number in large type, then the title
  // in bold capitals at body size over two lines, authors in smaller bold.
  const pdf_fixtures::Page congress = with_body({
      bold(Line("Proceedings of the ASME 2023", 9)),
      bold(Line("International Mechanical Engineering Congress and Exposition", 9)), bold(Line("IMECE2023", 9)),
      bold(Line("October 29, 2023, New Orleans, LA", 9)), pdf_fixtures::centered_bold("IMECE2023-0042", 14),
      pdf_fixtures::centered_bold("HEAT TRANSFER IN PIPES OF", 10), pdf_fixtures::centered_bold("SQUARE SECTION", 10),
      pdf_fixtures::centered_bold("John H. Lienhard, Luis Hernandez", 9), Line(""), bold(Line("ABSTRACT", 10))});
  // A title over two lines whose second line carries a footnote mark in
  // small type, then the author with a mark and a version line.
  const pdf_fixtures::Page footnote_mark = with_body({
      placed("Typesetting Articles for the Journal of", 17, 120, false), placed("Forensic Psychology", 17, 200, false),
      placed("â", 9, 370, true), Line(""), centered("Boris Veytsmanâ ", 12),
      centered("2014/12/23, v1.3", 12), Line(""), Line("Abstract", 10)});
  // A running header of the journal above the title; the outline starts
  // with the first section of the body.
  const pdf_fixtures::Page running_header = with_body({
      Line("Archives of Forensic Psychology", 9), Line("2014, Vol. 2, No. 1, 256-260", 9),
      centered("Unnecessarily Complicated Research Title", 15), centered("John Smith", 11), Line(""),
      Line("Abstract", 10), Line("1 First section", 12)});
  // Package vignettes: a section heading set larger than the title below
  // it; a version line in the title's type; the title set at body size and
  // the outline opening with the first section.
  const pdf_fixtures::Page large_section = with_body({
      centered("HowTo: Pretty Output for Gene Lists", 14), centered("James Writer", 10),
      centered("November 1, 2022", 10), Line("1 Overview", 18)});
  const pdf_fixtures::Page version_line = with_body({
      centered("The qvalue Package for Testing", 17), centered("Version 2.30.0", 17), centered("John Storey", 11)});
  // Author names with initials set larger than the title.
  const pdf_fixtures::Page large_authors = with_body({
      centered("goseq: Gene Ontology Testing for Sequencing", 14), centered("Matthew D. Young, Alicia J. Oshlack", 17),
      centered("8 September 2017", 17)});
  const pdf_fixtures::Page section_outline = with_body({
      Line("Imputing missing values with the package"), Line("Wolfram Writer"), Line("1 Missing value imputation")});
  struct Case {
    std::string file;
    std::string metadata;
    std::vector<std::string> outline;
    pdf_fixtures::Page page;  // empty: a page without text
    TitleResult expected;
  };
  const std::vector<Case> cases = {
      {"meta.pdf", "Learned Index Structures Revisited", {}, plain, {"Learned Index Structures Revisited", "metadata"}},
      {"book.pdf", "Untitled", {"Learned Bloom Filters in Practice", "1 Introduction"}, plain,
       {"Learned Bloom Filters in Practice", "bookmark"}},
      {"page.pdf", "ICML Paper Template", {"I. INTRODUCTION"}, plain,
       {"A Theory of Learned Index Structures", "first_page"}},
      {"Some_scanned-paper.pdf", "", {}, {}, {"Some scanned paper", "filename"}},
      {"single.pdf", "", {}, single_column, {"Attention Is All You Need", "first_page"}},
      {"venue.pdf", "", {"Abstract"}, venue_two_lines,
       {"Neural Machine Translation by Jointly Learning to Align and Translate", "first_page"}},
      {"resnet.pdf", "", {}, names_side_by_side, {"Deep Residual Learning for Image Recognition", "first_page"}},
      {"Zhang et al. - 2020 - Graph_Kernels.pdf", "", {}, journal_header,
       {"Graph Kernels for Molecules at Scale", "first_page"}},
      {"congress.pdf", "ASME Conference Paper LaTeX Template", {}, congress,
       {"HEAT TRANSFER IN PIPES OF SQUARE SECTION", "first_page"}},
      {"mark.pdf", "", {"Introduction"}, footnote_mark,
       {"Typesetting Articles for the Journal of Forensic Psychology", "first_page"}},
      {"header.pdf", "Electron. Commun. Probab. 0 (2020), https://doi.org/10.1214/YY-TN", {"First section"},
       running_header, {"Unnecessarily Complicated Research Title", "first_page"}},
      // Metadata written from an index entry: the printed title wins; metadata
      // that names the printed title is kept.
      {"entry.pdf", "TDT and snpStats Vignette", {}, running_header,
       {"Unnecessarily Complicated Research Title", "first_page"}},
      {"named.pdf", "Unnecessarily Complicated Research Title", {}, running_header,
       {"Unnecessarily Complicated Research Title", "metadata"}},
      {"section.pdf", "", {"Overview"}, large_section, {"HowTo: Pretty Output for Gene Lists", "first_page"}},
      {"version.pdf", "", {}, version_line, {"The qvalue Package for Testing", "first_page"}},
      {"authors.pdf", "", {}, large_authors, {"goseq: Gene Ontology Testing for Sequencing", "first_page"}},
      {"outline.pdf", "", {"Missing value imputation"}, section_outline,
       {"Imputing missing values with the package", "first_page"}},
  };
  for (const Case& c : cases) {
    std::string path = dir.file(c.file);
    if (!c.page.empty()) {
      Document document;
      document.metadata_title = c.metadata;
      document.outline = c.outline;
      document.pages = {c.page};
      pdf_fixtures::write_pdf(path, document);
    } else {
      pdf_fixtures::write_textless_pdf(path, 1);
    }
    std::vector<char> bytes = ReadFile(path.c_str());
    pdf::LoadError error = pdf::kLoadOk;
    auto document = pdf::PdfDocument::load(bytes.data(), bytes.size(), &error);
    ASSERT_TRUE(document) << c.file;
    TitleResult found = extract_title(*document, path);
    EXPECT_EQ(found.title, c.expected.title) << c.file;
    EXPECT_EQ(found.source, c.expected.source) << c.file;
  }
}

TEST(ReferenceRules, HeadingsAndAppendixHeadings) {
  const std::vector<std::pair<std::string, bool>> ref_headers = {
      {"References", true},           {"  7 References \r", true},  {"1. REFERENCES", true},
      {"5 Bibliography.", true},      {"Works Cited", true},        {"cited below. References", true},
      {"References and Notes", true}, {"References are listed", false}, {"7 Related References", false},
      {"", false},
  };
  for (const auto& [line, expected] : ref_headers) EXPECT_EQ(is_ref_header(line), expected) << line;

  const std::vector<std::pair<std::string, bool>> appendix_headers = {
      {"Appendix", true},      {"7 Discussion", true},         {"A PROOFS", true},
      {"Broader Impact", true}, {"Related Work", true},        {"3.2 Experiment", true},
      {"Appendix A", false},   {"Acknowledgments", false},      {"A Proofs", false},
      {"appendix", false},     {"[1] A. Author. Title. 2019", false},
  };
  for (const auto& [line, expected] : appendix_headers) EXPECT_EQ(is_appendix_header(line), expected) << line;

  const std::vector<std::pair<std::string, bool>> pages = {
      {"body\n7 References\n[1] A. Author", true},
      // Found through the loose form alone.
      {"body\nReferences [1] A. Author. A title.\n", true},
      {"body text with References in a sentence\n", false},
      // "Works Cited" opens a reference list too.
      {"body\nWorks Cited\nA. Author", true},
  };
  for (const auto& [text, expected] : pages) EXPECT_EQ(is_reference_page(text), expected) << text;
}

// Builds the combined text and page starts as the extraction does.
struct Paper {
  std::string combined;
  std::vector<size_t> starts;
  std::optional<int> reference_page;
};
Paper make_combined(const std::vector<std::string>& page_texts) {
  Paper paper;
  for (size_t i = 0; i < page_texts.size(); ++i) {
    paper.starts.push_back(paper.combined.size());
    if (page_texts[i].empty()) continue;
    paper.combined += page_texts[i] + "\n";
    if (!paper.reference_page && is_reference_page(page_texts[i])) paper.reference_page = static_cast<int>(i);
  }
  return paper;
}

TEST(ReferenceRules, CutKeepsBodyAndAppendix) {
  std::vector<std::string> texts;
  for (int p = 1; p <= 12; ++p) texts.push_back("page " + std::to_string(p) + " body text");
  texts[8] = "page 9 conclusion\n7 References\n[1] A. Author. Work.";
  texts[9] = "[2] B. Author. Other work.";
  texts[10] = "[3] C. Author. Last work.\nA PROOFS\nProof of the theorem.";
  texts[4] = "";  // a text-less page before the references keeps its empty slot
  Paper paper = make_combined(texts);
  ASSERT_EQ(paper.reference_page, 8);
  std::vector<std::string> kept;
  cut_reference_list(paper.combined, paper.starts, paper.reference_page, kept);
  ASSERT_EQ(kept.size(), 11u);
  EXPECT_EQ(kept[0], "page 1 body text\n");
  EXPECT_EQ(kept[4], "");
  EXPECT_EQ(kept[8], "page 9 conclusion\n");
  EXPECT_EQ(kept[9], "A PROOFS\nProof of the theorem.\n");
  EXPECT_EQ(kept[10], "page 12 body text\n");

  // "A Proofs" is no appendix heading: everything after the list is dropped.
  texts[10] = "[3] C. Author. Last work.\nA Proofs\nProof of the theorem.";
  paper = make_combined(texts);
  kept.clear();
  cut_reference_list(paper.combined, paper.starts, paper.reference_page, kept);
  EXPECT_EQ(kept.size(), 9u);

  // A heading at the very start of its page: that page gives nothing.
  texts[8] = "References\n[1] A. Author. Work.";
  paper = make_combined(texts);
  kept.clear();
  cut_reference_list(paper.combined, paper.starts, paper.reference_page, kept);
  EXPECT_EQ(kept.size(), 8u);

  // Loose form only: no heading line, nothing is cut.
  texts[8] = "page 9\nReferences [1] A. Author. Work.";
  paper = make_combined(texts);
  kept.clear();
  cut_reference_list(paper.combined, paper.starts, paper.reference_page, kept);
  EXPECT_EQ(kept.size(), 12u);
}

TEST(ReferenceRules, PagesOnlyOnRealPdfs) {
  TempDir dir;
  struct Case {
    std::string name;
    Document document;
    size_t slots;
    std::string last_slot_start;
    std::string kept = "";     // must appear in the second slot
    std::string dropped = "";  // must appear in no slot
  };
  Document works_cited = pdf_fixtures::make_paper({"Citing Works the Humanities Way"}, 3, 1, -1);
  works_cited.pages[1][0].text = "Works Cited";
  // Two columns: the numbered heading opens the list half-way down the right
  // column; the list runs on over the next page up to an appendix heading.
  Document two_columns = pdf_fixtures::make_paper({"Sparse Attention over Long Documents"}, 1, -1, -1);
  pdf_fixtures::Page middle;
  for (Line line : pdf_fixtures::body_lines("Left column", 30)) {
    line.text.resize(40);
    middle.push_back(line);
  }
  for (Line line : pdf_fixtures::body_lines("Right column", 6)) {
    line.text.resize(40);
    line.column = 1;
    middle.push_back(line);
  }
  middle.emplace_back("7 References", 12, 1);
  for (int r = 1; r <= 12; ++r) middle.emplace_back("[" + std::to_string(r) + "] A. Author. Cited work.", 9, 1);
  pdf_fixtures::Page last;
  for (int r = 13; r <= 20; ++r) last.emplace_back("[" + std::to_string(r) + "] B. Author. Cited work.", 9);
  last.emplace_back("A PROOFS", 12);
  for (const Line& line : pdf_fixtures::body_lines("Appendix", 4)) last.push_back(line);
  two_columns.pages.push_back(middle);
  two_columns.pages.push_back(last);
  const std::vector<Case> cases = {
      {"two_columns.pdf", two_columns, 3, "A PROOFS", "Right column sentence 5", "Cited work"},
      // 12 pages, "References" opening page 9 (which keeps nothing), page 10
      // all references, "A PROOFS" opening page 11.
      {"paper.pdf", pdf_fixtures::make_paper({"Learning Sparse Models", "with Structured Priors"}, 12, 8, 10), 10,
       "Body page 12"},
      // "Works Cited" confirmed by its entries: only the first page stays.
      {"works_cited.pdf", works_cited, 1, "Citing Works the Humanities Way", "", "cited work"},
  };
  for (const Case& c : cases) {
    std::string path = dir.file(c.name);
    pdf_fixtures::write_pdf(path, c.document);
    std::vector<std::string> pages;
    std::string title;
    ASSERT_EQ(parse_pdf_pages_only(path, pages, title), 0) << c.name;
    ASSERT_EQ(pages.size(), c.slots) << c.name;
    EXPECT_EQ(pages.back().rfind(c.last_slot_start, 0), 0u) << pages.back();
    if (!c.kept.empty()) { EXPECT_NE(pages[1].find(c.kept), std::string::npos) << pages[1]; }
    for (const std::string& page : pages) {
      if (!c.dropped.empty()) { EXPECT_EQ(page.find(c.dropped), std::string::npos) << page; }
    }
  }
}

// Pages that mention references without being the reference list keep all
// their text; a real list is still cut, and prose after it comes back.
TEST(ReferenceRules, MentionsOfReferencesKeepTheBody) {
  TempDir dir;
  using pdf_fixtures::body_lines;
  auto page_of = [](std::vector<Line> head, const std::string& body_prefix) {
    for (const Line& line : body_lines(body_prefix, 8)) head.push_back(line);
    return head;
  };
  std::vector<Line> prose;
  for (int i = 0; i < 6; ++i) {
    prose.emplace_back("The class loads the natbib package, which formats citations in the text and the list.");
  }
  std::vector<Line> entries;
  for (int r = 1; r <= 8; ++r) {
    entries.emplace_back("[" + std::to_string(r) + "] A. Author and B. Writer. A cited study. J. Examples, 12:34-56, 2019.");
  }
  const pdf_fixtures::Page title = {Line("Citation Styles for Humanities Papers", 16), Line("Alice Author, Bob Writer")};
  const pdf_fixtures::Page first = page_of(title, "Body page 1");
  // A table of contents: the heading line is followed by its page number and
  // by other entries with dot leaders; a footnote with dates sits below.
  const pdf_fixtures::Page contents = page_of(
      {Line("Contents"), Line("8 Index . . . . . . . . . . . . . 17"), Line("9 References"), Line("18"),
       Line("3 Customization"), Line("3.1 Configuration file . . . . . . . 14"),
       Line("\xE2\x88\x97 This file was last revised on 2011/02/06, the documentation is dated 2008/02/17.")},
      "Body page 2");
  // A section about citing, named like a reference list, in prose.
  std::vector<Line> section = {Line("4 Bibliography", 12)};
  section.insert(section.end(), prose.begin(), prose.end());
  const pdf_fixtures::Page citing = page_of(section, "Body page 2");
  // The real list, then a page of documentation that no appendix heading opens.
  std::vector<Line> list = {Line("References", 12)};
  list.insert(list.end(), entries.begin(), entries.end());
  const pdf_fixtures::Page documentation = page_of({Line("The implementation follows.")}, "Code page");
  // Lists as package vignettes print them: the label alone on its line above
  // an entry with full names; one entry of full names, the year further on.
  const pdf_fixtures::Page label_alone = {
      Line("References", 12), Line("[1]"),
      Line("Richard Bourgon, Robert Gentleman and Wolfgang Huber. Independent filtering"),
      Line("increases power for detecting differentially expressed genes.")};
  const pdf_fixtures::Page full_names = {
      Line("References", 12), Line("Michael Lawrence, Wolfgang Huber, Herve Pages, Patrick Aboyoun. Software"),
      Line("for computing and annotating genomic ranges."), Line("PLOS Computational Biology, 4(3), 2013.")};

  struct Case {
    std::string name;
    std::vector<pdf_fixtures::Page> pages;
    std::vector<std::string> kept;
    std::string dropped;  // "" when nothing is cut
  };
  const std::vector<Case> cases = {
      {"contents.pdf", {first, contents, page_of({}, "Body page 3")}, {"Body page 2 sentence 7", "Body page 3"}, ""},
      {"citing.pdf", {first, citing, page_of({}, "Body page 3")}, {"natbib package", "Body page 3"}, ""},
      {"section_then_list.pdf", {first, citing, list}, {"natbib package", "Body page 2 sentence 7"}, "A cited study"},
      {"list_then_prose.pdf", {first, list, documentation}, {"Body page 1", "Code page sentence 7"}, "A cited study"},
      {"label_alone.pdf", {first, page_of({}, "Body page 2"), label_alone}, {"Body page 2 sentence 7"},
       "Independent filtering"},
      {"full_names.pdf", {first, page_of({}, "Body page 2"), full_names}, {"Body page 2 sentence 7"},
       "genomic ranges"},
  };
  for (const Case& c : cases) {
    Document document;
    document.pages = c.pages;
    std::string path = dir.file(c.name);
    pdf_fixtures::write_pdf(path, document);
    std::vector<std::string> pages;
    std::string found_title;
    ASSERT_EQ(parse_pdf_pages_only(path, pages, found_title), 0) << c.name;
    std::string kept;
    for (const std::string& page : pages) kept += page;
    for (const std::string& text : c.kept) EXPECT_NE(kept.find(text), std::string::npos) << c.name << ": " << text;
    if (c.dropped.empty()) {
      EXPECT_EQ(pages.size(), c.pages.size()) << c.name;
    } else {
      EXPECT_EQ(kept.find(c.dropped), std::string::npos) << c.name;
    }
  }
}

}  // namespace
