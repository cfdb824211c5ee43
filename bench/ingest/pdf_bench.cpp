// PDF extraction throughput: pages per second of parse_pdf_pages_only in one
// thread (what one worker process does), of the whole PDF stage with two
// worker processes (parsing in the workers, indexing into the private index
// in this process), and of the pdftotext tool (poppler-utils) run once per
// file, all on the same generated PDFs in the same run.
//
// Corpus: F papers (default 40) of 10 US Letter pages in two columns of 55
// lines at 9 pt (about 6 KB of text a page), pseudo-words drawn with a
// fixed seed; page 1 has a title, authors and an abstract heading, page 9
// opens the reference list. The PDFs are written by a small writer below
// (standard Times font, uncompressed content streams), five fresh sets, one
// per repetition, so that the stage never meets content it indexed before.
//
// Run: <build>/bench/pdf_bench [files per set]
// The workers are LUMENFOLD_PDF_WORKER, else the lumenfold-agent of this
// program's build tree. LUMENFOLD_INDEX_NICE applies to them as in the service (set
// it to 0 to measure without the lowered priority). On a shared machine the
// wall-clock rates swing with the load; the best of the five sets is the
// closest to an idle machine, the CPU time per page is the steadiest figure.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ingest/pdf_stage.h"
#include "ingest/pdf_text.h"
#include "base/settings.h"
#include "text_search/inverted_index.h"

#include "bench/build_tree.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPagesPerPaper = 10;
constexpr int kSets = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ------------------------------------------------------------ PDF writer

std::string content_line(double x, double y, double size, const std::string& text) {
  char head[96];
  std::snprintf(head, sizeof(head), "BT /F1 %.1f Tf 1 0 0 1 %.1f %.1f Tm (", size, x, y);
  return std::string(head) + text + ") Tj ET\n";
}

void write_paper_pdf(const std::string& path, std::mt19937& rng, const std::vector<std::string>& words) {
  auto sentence = [&](size_t length) {
    std::string s;
    while (s.size() < length) {
      if (!s.empty()) s += ' ';
      s += words[std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng)];
    }
    return s;
  };
  std::vector<std::string> streams;
  for (int p = 0; p < kPagesPerPaper; ++p) {
    std::string content;
    double top = 740;
    if (p == 0) {
      content += content_line(120, 740, 16, "Learning " + sentence(30));
      content += content_line(120, 720, 16, "with " + sentence(25));
      content += content_line(150, 695, 10, "Alice Author, Bob Writer, Carol Scholar");
      content += content_line(280, 670, 11, "Abstract");
      top = 650;
    }
    for (int column = 0; column < 2; ++column) {
      double x = column == 0 ? 54 : 316;
      double y = top;
      int line = 0;
      if (p == 8 && column == 1) {
        content += content_line(x, y, 11, "References");
        y -= 14;
      }
      for (; y > 60; y -= 12, ++line) {
        std::string text = p >= 8 && (column == 1 || p == 9)
                               ? "[" + std::to_string(line + 1) + "] A. Author. " + sentence(28) + ". 2019."
                               : sentence(48);
        content += content_line(x, y, 9, text.substr(0, 52));
      }
    }
    streams.push_back(content);
  }

  std::vector<std::string> objects;  // object i + 1
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int p = 0; p < kPagesPerPaper; ++p) kids += std::to_string(4 + 2 * p) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPagesPerPaper) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>");
  for (int p = 0; p < kPagesPerPaper; ++p) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * p) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(streams[p].size()) + " >>\nstream\n" + streams[p] + "endstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[24];
    std::snprintf(entry, sizeof(entry), "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << pdf;
}

std::vector<std::string> make_vocabulary(std::mt19937& rng) {
  std::vector<std::string> words;
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 5000; ++i) {
    std::string w;
    int length = 3 + static_cast<int>(rng() % 8);
    for (int k = 0; k < length; ++k) w += letters[rng() % 26];
    words.push_back(w);
  }
  return words;
}

// CPU seconds (user + system) of this process or of its reaped children.
double cpu_seconds(int who) {
  rusage usage {};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double best(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

}  // namespace

int main(int argc, char** argv) {
  int files_per_set = argc > 1 ? std::atoi(argv[1]) : 40;
  if (files_per_set < 1) files_per_set = 40;
  const std::optional<std::string> worker = build_tree_program("LUMENFOLD_PDF_WORKER", "lumenfold-agent");
  if (!worker) return 2;
  k_pdf_worker_path = *worker;
  k_indexing_workers = 2;
  if (access(k_pdf_worker_path.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "worker program %s not found; set LUMENFOLD_PDF_WORKER\n", k_pdf_worker_path.c_str());
    return 1;
  }
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("pdf_bench_" + std::to_string(getpid()));
  std::mt19937 rng(42);
  std::vector<std::string> words = make_vocabulary(rng);

  std::printf("pdf_bench: %d files x %d pages per set, %d sets; %u hardware threads; worker %s; nice %s\n",
              files_per_set, kPagesPerPaper, kSets, std::thread::hardware_concurrency(), k_pdf_worker_path.c_str(),
              std::getenv("LUMENFOLD_INDEX_NICE") ? std::getenv("LUMENFOLD_INDEX_NICE") : "10 (default)");
  std::vector<double> single_rates, index_rates, stage_rates, reparse_rates, tool_rates;
  std::vector<double> single_cpu, index_cpu, stage_cpu, worker_cpu, tool_cpu;  // CPU ms per page
  // CPU ms per page of this thread: parse_pdf_pages_only, parse_pdf_file on the same files
  std::vector<double> papers_thread_cpu, plain_cpu;
  size_t kept_pages = 0;
  for (int set = 0; set < kSets; ++set) {
    std::filesystem::path folder = root / ("set" + std::to_string(set));
    std::filesystem::create_directories(folder);
    std::vector<PdfStageFile> files;
    std::vector<size_t> positions;
    for (int f = 0; f < files_per_set; ++f) {
      std::filesystem::path item = folder / ("ITEM" + std::to_string(1000 + f));
      std::filesystem::create_directories(item);
      std::string path = (item / "paper.pdf").string();
      write_paper_pdf(path, rng, words);
      positions.push_back(files.size());
      files.push_back({path, "paper.pdf"});
    }
    const double pages = static_cast<double>(files_per_set) * kPagesPerPaper;

    // The plain page loop on the same files, before and after the paper
    // extraction (the first reading of fresh files costs a little more):
    // what the title and the reference cut add is the difference. This
    // thread's CPU time alone, since the index's merge thread may still be
    // busy with the previous set.
    auto plain_loop = [&] {
      double before = cpu_seconds(RUSAGE_THREAD);
      for (const auto& file : files) {
        std::vector<std::string> texts;
        parse_pdf_file(file.first, texts);
      }
      return (cpu_seconds(RUSAGE_THREAD) - before) * 1000 / pages;
    };
    double plain_before = plain_loop();

    auto start = Clock::now();
    double cpu = cpu_seconds(RUSAGE_SELF);
    double thread_cpu = cpu_seconds(RUSAGE_THREAD);
    kept_pages = 0;
    std::vector<std::pair<std::string, std::vector<std::string>>> parsed;
    for (const auto& file : files) {
      std::vector<std::string> slots;
      std::string title;
      parse_pdf_pages_only(file.first, slots, title);
      kept_pages += slots.size();
      parsed.emplace_back(title, std::move(slots));
    }
    single_rates.push_back(pages / seconds_since(start));
    single_cpu.push_back((cpu_seconds(RUSAGE_SELF) - cpu) * 1000 / pages);
    papers_thread_cpu.push_back((cpu_seconds(RUSAGE_THREAD) - thread_cpu) * 1000 / pages);

    plain_cpu.push_back((plain_before + plain_loop()) / 2);

    // Indexing alone, into the general index (the stage below fills the
    // private one, so neither meets the other's digests).
    start = Clock::now();
    cpu = cpu_seconds(RUSAGE_SELF);
    for (size_t f = 0; f < files.size(); ++f) {
      apply_parsed_pdf(files[f].first, files[f].second, false, parsed[f].first, parsed[f].second);
    }
    index_rates.push_back(pages / seconds_since(start));
    index_cpu.push_back((cpu_seconds(RUSAGE_SELF) - cpu) * 1000 / pages);

    start = Clock::now();
    cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    run_pdf_stage(files, positions, true);
    stage_rates.push_back(pages / seconds_since(start));
    stage_cpu.push_back((cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu) * 1000 / pages);

    // The same files again: every digest is known, so the parent only
    // hashes each file and the figure is the workers' parsing throughput.
    start = Clock::now();
    cpu = cpu_seconds(RUSAGE_CHILDREN);
    run_pdf_stage(files, positions, true);
    reparse_rates.push_back(pages / seconds_since(start));
    worker_cpu.push_back((cpu_seconds(RUSAGE_CHILDREN) - cpu) * 1000 / pages);

    start = Clock::now();
    cpu = cpu_seconds(RUSAGE_CHILDREN);
    for (const auto& file : files) {
      std::string command = "pdftotext -q '" + file.first + "' /dev/null";
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "pdftotext failed on %s\n", file.first.c_str());
    }
    tool_rates.push_back(pages / seconds_since(start));
    tool_cpu.push_back((cpu_seconds(RUSAGE_CHILDREN) - cpu) * 1000 / pages);
    std::printf("set %d: one worker %.0f pages/s, indexing alone %.0f, stage (2 workers) %.0f, "
                "stage parsing only %.0f, pdftotext %.0f\n",
                set, single_rates.back(), index_rates.back(), stage_rates.back(), reparse_rates.back(),
                tool_rates.back());
  }
  std::printf("median pages/s: one worker %.0f, indexing alone %.0f, stage (2 workers) %.0f (%.2f x one worker), "
              "stage parsing only %.0f (%.2f x), pdftotext %.0f\n",
              median(single_rates), median(index_rates), median(stage_rates),
              median(stage_rates) / median(single_rates), median(reparse_rates),
              median(reparse_rates) / median(single_rates), median(tool_rates));
  std::printf("best pages/s: one worker %.0f, indexing alone %.0f, stage (2 workers) %.0f (%.2f x one worker), "
              "stage parsing only %.0f (%.2f x), pdftotext %.0f\n",
              best(single_rates), best(index_rates), best(stage_rates), best(stage_rates) / best(single_rates),
              best(reparse_rates), best(reparse_rates) / best(single_rates), best(tool_rates));
  std::printf("median CPU ms per page: parse_pdf_pages_only %.2f, indexing %.2f, whole stage (all processes) %.2f, "
              "worker processes parsing %.2f, pdftotext %.2f\n",
              median(single_cpu), median(index_cpu), median(stage_cpu), median(worker_cpu), median(tool_cpu));
  std::printf("median CPU ms per page of the parsing thread: parse_pdf_pages_only %.3f, parse_pdf_file %.3f on the "
              "same files: title and reference cut add %.1f%%\n",
              median(papers_thread_cpu), median(plain_cpu),
              (median(papers_thread_cpu) / median(plain_cpu) - 1) * 100);
  std::printf("pages kept per paper after the reference cut: %.1f of %d\n",
              static_cast<double>(kept_pages) / files_per_set, kPagesPerPaper);
  std::filesystem::remove_all(root);
  return 0;
}
