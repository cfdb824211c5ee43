// Recognised page texts kept on disk, so that no page is recognised twice:
// not by a re-scan that meets the file again, nor after a restart.
//
// Layout: <dir>/<identity>/<page number>.<languages>.txt, where identity is
// the file's SHA-256 (64 lowercase hex digits) and the page number counts
// from 1. The text is stored as recognised (UTF-8); a page recognised as
// blank is stored empty, since recognising it again would give the same.
// A text is written to a temporary file and renamed into place, so a crash
// leaves either the whole text or none.
//
// Thread safety: the object holds only the folder name; concurrent
// processes may store the same page at once (the last rename wins, with the
// same text).
#pragma once

#include <optional>
#include <string>

class OcrCache {
 public:
  // `dir` empty: a cache that holds nothing and stores nothing.
  explicit OcrCache(std::string dir) : dir_(std::move(dir)) {}

  std::optional<std::string> find(const std::string& identity, int page_number, const std::string& languages) const;
  // False when the text could not be written (the page is then recognised
  // again next time; nothing else is lost).
  bool store(const std::string& identity, int page_number, const std::string& languages,
             const std::string& text) const;

  const std::string& dir() const { return dir_; }

 private:
  // "" when the identity or languages are not safe as file names.
  std::string page_path(const std::string& identity, int page_number, const std::string& languages) const;
  std::string dir_;
};
