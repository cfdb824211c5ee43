/*
 * Keeps each page's passage vectors in an append-only file, plus an in-memory index from page id
 * to the offset and model hash of its latest record and a count of pages per model hash. `open`
 * scans the file once to rebuild that index, keeping the last record of each page and cutting off
 * whatever fails to parse. `put` quantises a page's vectors into one record, appends it and then
 * repoints the page's entry. `best_scores` finds the offsets under the lock and reads the records
 * back to score each page by its best passage. No record starts at offset 0, since the magic fills
 * the first 8 bytes, so offset 0 marks a page with no record.
 */
#include "semantic/passage_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace {

constexpr char kMagic[8] = {'L', 'F', 'P', 'A', 'S', 'S', '1', '\n'};
// 16 bytes in all; the payload length counts the 12 header bytes after itself plus the passages,
// not its own 4.
constexpr size_t kHeaderBytes = 4 + 4 + 4 + 2 + 2;  // length, page, model, dim, count
// A record larger than this is damage, not a page.
constexpr uint32_t kMaxPayload = 64u << 20;

// Records sit at any byte offset, so values are copied out with memcpy rather than read through a
// cast pointer.
template <typename T>
T read_at(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

template <typename T>
void append(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Runs a positional read or write until all of `size` bytes are moved.
template <typename Byte, typename Transfer>
bool transfer_all(Transfer transfer, int fd, Byte* data, size_t size, uint64_t offset) {
  // A short transfer continues from where it stopped; EINTR is retried, and a return of 0 (end of
  // file on a read) counts as failure.
  while (size > 0) {
    const ssize_t n = transfer(fd, data, size, static_cast<off_t>(offset));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool pread_all(int fd, void* buffer, size_t size, uint64_t offset) {
  return transfer_all(::pread, fd, static_cast<char*>(buffer), size, offset);
}

bool write_all(int fd, const char* data, size_t size, uint64_t offset) {
  return transfer_all(::pwrite, fd, data, size, offset);
}

}  // namespace

// FNV-1a 32; a hash of 0 is moved to 1, so no model hash equals the 0 of a default Entry.
uint32_t model_hash(const std::string& model_id) {
  uint32_t h = 2166136261u;
  for (unsigned char c : model_id) {
    h ^= c;
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

PassageStore::PassageStore(int fd) : fd_(fd) {}

PassageStore::~PassageStore() { ::close(fd_); }

std::unique_ptr<PassageStore> PassageStore::open(const std::string& dir, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string path = dir + "/passages.bin";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<PassageStore> store(new PassageStore(fd));
  struct stat st {};
  ::fstat(fd, &st);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  char magic[sizeof(kMagic)];
  // A file shorter than the magic, or with other first bytes, is emptied down to the magic, so
  // every page it held has no vectors until embedded again.
  if (size < sizeof(kMagic) || !pread_all(fd, magic, sizeof(magic), 0) ||
      std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
    // New, or not a passage file: start it afresh (pages are embedded again).
    if (::ftruncate(fd, 0) != 0 || !write_all(fd, kMagic, sizeof(kMagic), 0)) {
      error = "cannot write " + path;
      return nullptr;
    }
    store->end_ = sizeof(kMagic);
    return store;
  }
  uint64_t offset = sizeof(kMagic);
  char header[kHeaderBytes];
  // Example: dim 384 and count 3 must give a payload of 12 + 3 × (4 + 384) = 1176; the first
  // record failing any check ends the scan, and everything from it on is treated as a torn end.
  while (offset + kHeaderBytes <= size && pread_all(fd, header, kHeaderBytes, offset)) {
    const uint32_t payload = read_at<uint32_t>(header);
    const int32_t page = read_at<int32_t>(header + 4);
    const uint32_t model = read_at<uint32_t>(header + 8);
    const uint16_t dim = read_at<uint16_t>(header + 12);
    const uint16_t count = read_at<uint16_t>(header + 14);
    const uint64_t expected = kHeaderBytes - 4 + static_cast<uint64_t>(count) * (4 + dim);
    if (payload != expected || payload > kMaxPayload || page < 0 || offset + 4 + payload > size) break;
    if (static_cast<size_t>(page) >= store->entries_.size()) store->entries_.resize(static_cast<size_t>(page) + 1);
    Entry& entry = store->entries_[static_cast<size_t>(page)];
    // A later record of the same page replaces the earlier, so the old model's count drops first
    // and each page is counted once.
    if (entry.offset != 0) --store->counts_[entry.model];
    entry = {offset, model};
    ++store->counts_[model];
    offset += 4 + payload;
  }
  // Cutting the file at the last good record makes the next append start right after it.
  if (offset < size && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    error = "cannot cut the torn end of " + path;
    return nullptr;
  }
  store->end_ = offset;
  return store;
}

bool PassageStore::put(int32_t page_id, uint32_t model, const std::vector<std::vector<float>>& passages) {
  if (page_id < 0 || passages.size() > 0xFFFF) return false;
  // A page without a word has no passage: its record says only that this
  // model has seen it.
  const size_t dim = passages.empty() ? 0 : passages[0].size();
  // An empty passage list is allowed and gives a 12-byte payload; a non-empty list needs a nonzero
  // dim, and every passage must match the first one's length.
  if (dim > 0xFFFF || (!passages.empty() && dim == 0)) return false;
  std::string record;
  record.reserve(kHeaderBytes + passages.size() * (4 + dim));
  append<uint32_t>(record, static_cast<uint32_t>(kHeaderBytes - 4 + passages.size() * (4 + dim)));
  append<int32_t>(record, page_id);
  append<uint32_t>(record, model);
  append<uint16_t>(record, static_cast<uint16_t>(dim));
  append<uint16_t>(record, static_cast<uint16_t>(passages.size()));
  for (const auto& vector : passages) {
    // A mismatched passage returns before anything is written, leaving the store unchanged.
    if (vector.size() != dim) return false;
    float largest = 0.0f;
    for (float v : vector) largest = std::max(largest, std::fabs(v));
    // The largest magnitude maps to ±127; example: largest 0.5 gives scale 0.5/127, and v = 0.25
    // gives 63.5, rounded to 64. An all-zero vector gets scale 1 and all codes 0.
    const float scale = largest > 0.0f ? largest / 127.0f : 1.0f;
    append<float>(record, scale);
    for (float v : vector) {
      const long q = std::lround(v / scale);
      record.push_back(static_cast<char>(static_cast<int8_t>(std::clamp<long>(q, -127, 127))));
    }
  }
  // Only one writer at a time reads end_ and writes there, so two puts never share an offset;
  // readers keep the shared lock meanwhile.
  std::lock_guard<std::mutex> append_lock(append_mutex_);
  uint64_t offset;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    offset = end_;
  }
  if (!write_all(fd_, record.data(), record.size(), offset)) return false;
  // The index moves only after a whole write succeeded; after a failed write, end_ stays put and
  // the next put overwrites those bytes.
  std::unique_lock<std::shared_mutex> lock(mutex_);
  end_ = offset + record.size();
  if (static_cast<size_t>(page_id) >= entries_.size()) entries_.resize(static_cast<size_t>(page_id) + 1);
  Entry& entry = entries_[static_cast<size_t>(page_id)];
  if (entry.offset != 0) --counts_[entry.model];
  entry = {offset, model};
  ++counts_[model];
  return true;
}

std::optional<uint32_t> PassageStore::model_of(int32_t page_id) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (page_id < 0 || static_cast<size_t>(page_id) >= entries_.size()) return std::nullopt;
  const Entry& entry = entries_[static_cast<size_t>(page_id)];
  if (entry.offset == 0) return std::nullopt;
  return entry.model;
}

size_t PassageStore::pages_of_model(uint32_t model) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = counts_.find(model);
  return it == counts_.end() ? 0 : it->second;
}

// Sums the per-model counts, which is the number of pages with a record.
size_t PassageStore::pages() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  size_t total = 0;
  for (const auto& [model, count] : counts_) total += count;
  return total;
}

std::vector<std::optional<float>> PassageStore::best_scores(const std::vector<int32_t>& page_ids, uint32_t model,
                                                             const std::vector<float>& query) const {
  std::vector<std::optional<float>> scores(page_ids.size());
  std::vector<uint64_t> offsets(page_ids.size(), 0);
  {
    // Only the offsets are taken under the lock; the file reads below run without it, as a record
    // is never rewritten in place by put.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (size_t i = 0; i < page_ids.size(); ++i) {
      const int32_t id = page_ids[i];
      if (id < 0 || static_cast<size_t>(id) >= entries_.size()) continue;
      const Entry& entry = entries_[static_cast<size_t>(id)];
      if (entry.offset != 0 && entry.model == model) offsets[i] = entry.offset;
    }
  }
  std::string buffer;
  char header[kHeaderBytes];
  for (size_t i = 0; i < page_ids.size(); ++i) {
    if (offsets[i] == 0 || !pread_all(fd_, header, kHeaderBytes, offsets[i])) continue;
    const uint32_t payload = read_at<uint32_t>(header);
    const size_t dim = read_at<uint16_t>(header + 12);
    const size_t count = read_at<uint16_t>(header + 14);
    // Only the first dim numbers of the query are used; a page stored without passages (count 0)
    // stays nullopt.
    if (payload > kMaxPayload || dim > query.size() || count == 0 || dim == 0) continue;
    buffer.resize(count * (4 + dim));
    if (!pread_all(fd_, buffer.data(), buffer.size(), offsets[i] + kHeaderBytes)) continue;
    float best = -1e30f;
    for (size_t p = 0; p < count; ++p) {
      const char* row = buffer.data() + p * (4 + dim);
      const float scale = read_at<float>(row);
      const auto* codes = reinterpret_cast<const int8_t*>(row + 4);
      float sum = 0.0f;
      for (size_t k = 0; k < dim; ++k) sum += query[k] * static_cast<float>(codes[k]);
      // Multiplying by the scale undoes the quantisation, giving the inner product with the
      // passage as stored.
      best = std::max(best, sum * scale);
    }
    scores[i] = best;
  }
  return scores;
}
