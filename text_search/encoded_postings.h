// The posting columns of a sealed segment, kept in their encoded form.
//
// `EncodedPostings` holds exactly the bytes of the segment's `inverted_index`
// file (one chunk, columns in ascending term id order; see
// docs/index-format.md) plus, per term id, where its entry starts. A column
// is decoded only when it is read; a search reads it in place
// (`ColumnView`): ids and frequencies go straight into its merged lists and
// positions are read from the bytes when ranking asks for them. A map of decoded `PostingColumn`s costs a
// map node, six vectors and their allocations per column on top of lists
// that are wider than their encoded form; a segment holds one column for
// every term that occurs in it, so that overhead, not the postings, was most
// of a loaded index's memory.
//
// The bytes live on the heap until the segment's file exists; then they are
// read through a read-only mapping of that file (`useFile`), so that only
// the pages searches touch are resident, and the kernel may drop them again
// (they are clean file pages). Segment files are replaced by rename and
// removed by unlink, never changed in place, so a mapping stays valid.
//
// Thread safety: the content never changes after construction; any number
// of threads may read it at once, also while `useFile` swaps the heap bytes
// for the mapping (readers hold the storage they started with). Decoded
// columns are independent values (shared pointers to const columns) that
// outlive the postings they came from; a `ColumnView` and the positions it
// hands out hold the bytes they read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text_search/posting_arena.h"
#include "text_search/postings.h"

class EncodedPostings {
 public:
  using ColumnMap = std::unordered_map<uint32_t, PostingColumn>;

  EncodedPostings() = default;

  // Seals in-memory columns: each column with at least one document keeps
  // its ids as NewPFD blocks when the blocks take at most 0.7 of the plain
  // ids' bytes, and is encoded; columns without documents are left out.
  // Every column is released as soon as it is encoded.
  static EncodedPostings seal(ColumnMap&& columns);
  // The same for the pages of an arena, whose columns follow those of
  // `columns` (pages with lower ids); the arena is emptied.
  static EncodedPostings seal(ColumnMap&& columns, PostingArena&& pages);

  // Encodes columns handed over one by one in ascending term id order, as
  // `seal` does (for merges, which build one column at a time).
  class Builder {
   public:
    Builder();
    // `termId` must exceed the previous one; a column without documents is
    // left out.
    void add(uint32_t termId, PostingColumn&& column, bool chooseIds = true);
    EncodedPostings finish();

   private:
    std::string bytes_;
    std::vector<uint32_t> termIds_;
    std::vector<uint64_t> entryStarts_;
  };

  // Reads the bytes of an `inverted_index` file. Keeps every complete,
  // consistent entry; the entries of one term id are joined into one column
  // (plain ids when they mix blocks and plain ids). `unusedBytes` receives
  // the bytes it could not use (inconsistent entries and a torn tail).
  static EncodedPostings fromFile(std::string bytes, uint64_t& unusedBytes);
  // The same for the `inverted_index` file at `path`, read through a
  // mapping when it is kept as it is; nullopt when it cannot be read.
  static std::optional<EncodedPostings> readFile(const std::string& path, uint64_t& unusedBytes);

  // The column of `termId` as stored (ids as blocks or plain), or null when
  // the segment holds no document for it.
  std::shared_ptr<const PostingColumn> column(uint32_t termId) const;
  // As `column`, but with the ids always decoded into `docIds` (`compressed`
  // false, no blocks).
  std::shared_ptr<const PostingColumn> find(uint32_t termId) const;

  // One stored column, read in place without building a `PostingColumn`
  // (what a search does). The pointers stay valid while `owner` lives, also
  // after `useFile` or the end of the `EncodedPostings`.
  struct ColumnView {
    std::shared_ptr<const void> owner;
    bool blocks = false;   // ids as NewPFD blocks, else plain int32
    uint32_t idUnits = 0;  // number of blocks, or of plain ids
    const uint8_t* ids = nullptr;

    // At least the number of documents (for reserving).
    size_t idCountBound() const;
    // Appends the column's ids (ascending) and frequencies (1 to 65535);
    // returns its positions, read in place.
    EncodedPositions read(std::vector<int32_t>& ids, std::vector<uint16_t>& tfs) const;
  };
  // False (and `out` untouched) when the segment holds no document for
  // `termId`. Touches only the start of the column's bytes.
  bool view(uint32_t termId, ColumnView& out) const;
  // The stored column by value; throws std::out_of_range when absent.
  PostingColumn at(uint32_t termId) const;
  size_t count(uint32_t termId) const;

  size_t size() const { return termIds_.size(); }
  bool empty() const { return termIds_.empty(); }
  // Ascending, each once.
  const std::vector<uint32_t>& termIds() const { return termIds_; }
  // The `inverted_index` file content (a copy), and its size.
  std::string bytes() const;
  size_t byteCount() const;
  // Writes the `inverted_index` file (see write_file_atomically).
  bool writeFile(const std::string& path) const;
  // Reads the bytes from then on through a mapping of `path`, when that file
  // holds exactly these bytes' count (else nothing changes); the pages read
  // while checking are let go.
  void useFile(const std::string& path) const;
  // Lets the mapped pages that searches read go (they are clean file pages
  // and come back from the file when read again); nothing for heap bytes.
  // Dropping them per read would cost every search a system call and page
  // faults, so the index does it now and then.
  void releasePages() const;

  // Walks the columns in ascending term id order, decoding each one
  // (`std::pair<uint32_t, PostingColumn>` by value).
  class const_iterator {
   public:
    using value_type = std::pair<uint32_t, PostingColumn>;
    const_iterator(const EncodedPostings* owner, size_t index) : owner_(owner), index_(index) {}
    value_type operator*() const;
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }
    bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

   private:
    const EncodedPostings* owner_;
    size_t index_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, termIds_.size()}; }

 private:
  // Encodes `columns` (plain or compressed ids, as they are) in ascending
  // term id order, releasing each; `chooseIds` first picks each column's id
  // form as sealing does.
  static EncodedPostings encode(ColumnMap& columns, bool chooseIds);
  size_t indexOf(uint32_t termId) const;  // size() when absent
  // Sets up `directory_` for the current `termIds_`.
  void buildDirectory();
  PostingColumn decodeStored(size_t index) const;

  class Storage;
  std::shared_ptr<const Storage> storage() const;
  static EncodedPostings fromStorage(std::shared_ptr<const Storage> storage, uint64_t& unusedBytes);
  static EncodedPostings fromParts(std::string bytes, std::vector<uint32_t> termIds, std::vector<uint64_t> starts);

  // Where each term's entry starts in the bytes (ascending): four bytes an
  // entry while the bytes stay below 4 GiB (a segment's file always has so
  // far), eight beyond.
  class EntryOffsets {
   public:
    EntryOffsets() = default;
    explicit EntryOffsets(std::vector<uint64_t>&& starts) {
      if (!starts.empty() && *std::max_element(starts.begin(), starts.end()) > UINT32_MAX) {
        wide_ = std::move(starts);
      } else {
        narrow_.assign(starts.begin(), starts.end());
      }
    }
    uint64_t operator[](size_t index) const { return wide_.empty() ? narrow_[index] : wide_[index]; }

   private:
    std::vector<uint32_t> narrow_;
    std::vector<uint64_t> wide_;
  };

  // Swapped atomically by `useFile`; the bytes stay the same.
  mutable std::shared_ptr<const Storage> storage_;
  std::vector<uint32_t> termIds_;
  EntryOffsets entryStarts_;  // of each term's entry in `bytes_`
  // Narrows the search of the term table to a few entries: the term ids in
  // [b << directoryShift_, (b + 1) << directoryShift_) are at the indexes
  // [directory_[b], directory_[b + 1]) of `termIds_`. About one entry per
  // four columns (one byte a column), so that a look-up touches two or
  // three cache lines instead of one per halving of the whole table.
  std::vector<uint32_t> directory_;
  uint32_t directoryShift_ = 0;
};
