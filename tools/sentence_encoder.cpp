/*
 * Runs the sentence encoder's forward pass on the CPU. load maps the weights file read-only and
 * checks each tensor's shape and bounds against the model description. It also precomputes the
 * position signal and, when asked for and bf16 tiles are available, packs the dense kernels. embed
 * and embed_batch tokenize each text, and embed_tokens groups the texts into passes of at most
 * kPassTokens tokens. forward runs every layer's dense products over all tokens of a pass at once,
 * while attention stays within each text. Each pass borrows its activation buffers from the shared
 * ScratchPool and hands them back at its end; these buffers are the only encoder state that
 * changes after load.
 */
#include "tools/sentence_encoder.h"

#include <cblas.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// The profile counts the calling thread's CPU time, which a loaded machine
// does not inflate as it does wall time.
struct Clock {
  using time_point = double;
  // Reads the calling thread's CPU clock as seconds, so time spent sleeping or in other threads is
  // not counted.
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};

// Tokens whose activations one pass holds at most: about 18 KB each, so a
// pass stays near 10 MB however large the request.
constexpr size_t kPassTokens = 512;

// Bytes of a text the tokenizer reads: 128 pieces of English take about
// 500 bytes.
constexpr size_t kTokenizedPrefixBytes = 16384;

// OpenBLAS starts its own threads for large products; the server already
// runs one request per worker, so each product stays on its caller's
// thread. Looked up by name: another BLAS has no such call and needs none.
void keep_blas_single_threaded() {
  // call_once runs the lookup and the setting once per process, whichever thread embeds first.
  static std::once_flag once;
  std::call_once(once, [] {
    using SetThreads = void (*)(int);
    // RTLD_DEFAULT searches the symbols already loaded into the process; with a BLAS that lacks
    // the function the pointer is null and nothing is called.
    if (auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(1);
  });
}

// Thread CPU seconds elapsed since an earlier Clock::now() reading.
double seconds_since(double start) { return Clock::now() - start; }

// y[rows, n] (+)= x[rows, k] * w[k, n]
void matmul(const float* x, size_t rows, size_t k, const float* w, size_t n, float* y, bool accumulate,
            double* spent) {
  // Dimensions and leading strides are passed as int, so each must fit an int. A beta of 1 adds
  // the product onto y and 0 overwrites it, and the time taken is added to *spent.
  const auto start = Clock::now();
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(n),
              static_cast<int>(k), 1.0f, x, static_cast<int>(k), w, static_cast<int>(n), accumulate ? 1.0f : 0.0f, y,
              static_cast<int>(n));
  *spent += seconds_since(start);
}

// The element-wise steps run once per token and number: each is compiled
// for AVX-512, AVX2 and plain x86-64 and picked at load time.
#define LF_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

// e^x for softmax weights, branch-free so loops of it vectorise (Cephes'
// expf: relative error about 1e-7; arguments are clamped to the float range).
inline __attribute__((always_inline)) float fast_exp(float x) {
  // The clamp keeps n + 127 below inside the float exponent field, so the bit trick never wraps
  // into a wrong power.
  x = std::min(std::max(x, -87.3f), 88.7f);
  // Splits x into an integer n and a small remainder; the result is a polynomial in the remainder,
  // multiplied by 2^n.
  const float n = std::floor(x * 1.44269504088896341f + 0.5f);
  x -= n * 0.693359375f;
  x -= n * -2.12194440e-4f;
  const float z = x * x;
  const float y =
      ((((((1.9875691500e-4f * x + 1.3981999507e-3f) * x + 8.3334519073e-3f) * x + 4.1665795894e-2f) * x +
         1.6666665459e-1f) * x + 5.0000001201e-1f) * z) + x + 1.0f;
  // Builds 2^n by writing n plus the exponent bias 127 into the float's exponent bits with a zero
  // mantissa; memcpy is the defined way to reinterpret those bits.
  const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  return y * scale;
}

// Adds the same bias vector to each row of a row-major [rows, n] matrix, in place.
LF_VECTOR_CLONES void add_bias(float* y, size_t rows, size_t n, const float* bias) {
  for (size_t r = 0; r < rows; ++r) {
    float* row = y + r * n;
    for (size_t i = 0; i < n; ++i) row[i] += bias[i];
  }
}

// Applies the bias and the ReLU in one sweep; an entry of -0.3 with a bias of 0.1 becomes 0.
LF_VECTOR_CLONES void add_bias_relu(float* y, size_t rows, size_t n, const float* bias) {
  for (size_t r = 0; r < rows; ++r) {
    float* row = y + r * n;
    for (size_t i = 0; i < n; ++i) row[i] = std::max(row[i] + bias[i], 0.0f);
  }
}

// Sums in 16 running lanes, so the loops vectorise.
inline __attribute__((always_inline)) float lane_sum(const float* v, size_t n) {
  // For n = 20, the first 16 values go one per lane and the last 4 go into the tail sum. The
  // additions happen in a different order than in a plain loop, so the last bits can differ from a
  // sequential sum.
  float lanes[16] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (size_t j = 0; j < 16; ++j) lanes[j] += v[i + j];
  float sum = 0;
  for (; i < n; ++i) sum += v[i];
  for (float lane : lanes) sum += lane;
  return sum;
}

// Uses the same lane scheme as lane_sum, but over squared deviations from `mean`; the variance is
// taken from this sum.
inline __attribute__((always_inline)) float lane_squares(const float* v, size_t n, float mean) {
  float lanes[16] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (size_t j = 0; j < 16; ++j) lanes[j] += (v[i + j] - mean) * (v[i + j] - mean);
  float sum = 0;
  for (; i < n; ++i) sum += (v[i] - mean) * (v[i] - mean);
  for (float lane : lanes) sum += lane;
  return sum;
}

// Normalises each row to zero mean and unit variance, dividing by n rather than n - 1, then
// applies the per-column scale and bias. Epsilon keeps a constant row from dividing by zero.
LF_VECTOR_CLONES void layer_norm(const float* x, size_t rows, size_t n, const float* scale, const float* bias,
                                 float epsilon, float* y) {
  for (size_t r = 0; r < rows; ++r) {
    const float* in = x + r * n;
    float* out = y + r * n;
    const float mean = lane_sum(in, n) / static_cast<float>(n);
    const float variance = lane_squares(in, n, mean) / static_cast<float>(n);
    const float inverse = 1.0f / std::sqrt(variance + epsilon);
    for (size_t i = 0; i < n; ++i) out[i] = scale[i] * inverse * (in[i] - mean) + bias[i];
  }
}

// Subtracting the row maximum puts every exp argument at or below 0, so each term lies in (0, 1],
// the largest is exactly 1 and the sum is at least 1. A row [1, 3] becomes exp(-2) and 1, then
// about 0.12 and 0.88 after scaling.
LF_VECTOR_CLONES void softmax_rows(float* s, size_t rows, size_t n) {
  for (size_t r = 0; r < rows; ++r) {
    float* row = s + r * n;
    float top = row[0];
    for (size_t i = 1; i < n; ++i) top = row[i] > top ? row[i] : top;
    for (size_t i = 0; i < n; ++i) row[i] = fast_exp(row[i] - top);
    const float inverse = 1.0f / lane_sum(row, n);
    for (size_t i = 0; i < n; ++i) row[i] *= inverse;
  }
}

// Returns null both when the key is absent and when its entry is not an object, so the caller
// reports both as a missing tensor.
const nlohmann::json* find_tensor(const nlohmann::json& table, const std::string& key) {
  auto it = table.find(key);
  return it == table.end() || !it->is_object() ? nullptr : &*it;
}

}  // namespace

// Activations of one pass, sized for its token count.
// Activations of one pass. Kept for the next pass (see ScratchPool): a
// fresh 10 MB allocation per pass costs its page faults every time.
struct SentenceEncoder::Scratch {
  // The buffers are row-major, one row per token. qkv holds three attention widths per token and
  // hidden holds the feed-forward width. scores is a single text's [window, window] matrix, reused
  // for each text and each head.
  std::vector<float> x, normed, qkv, attended, hidden, scores;
  std::vector<uint16_t> rounded;  // activations in bfloat16
  // resize keeps a vector's capacity, so a reused area allocates only when a pass needs more than
  // any earlier pass did.
  void size_for(size_t tokens, size_t width, size_t ffn, size_t window) {
    x.resize(tokens * width);
    normed.resize(tokens * width);
    qkv.resize(tokens * 3 * width);
    attended.resize(tokens * width);
    hidden.resize(tokens * ffn);
    scores.resize(window * window);
  }
};

// At most as many idle scratch areas as the machine has cores: the passes
// that run at once on busy cores reuse them, more concurrent passes
// allocate their own and drop them after.
class SentenceEncoder::ScratchPool {
 public:
  // Hands out an idle area if there is one; otherwise it returns a new, empty area for size_for to
  // grow.
  std::unique_ptr<Scratch> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.empty()) return std::make_unique<Scratch>();
    std::unique_ptr<Scratch> s = std::move(idle_.back());
    idle_.pop_back();
    return s;
  }
  // hardware_concurrency may report 0, hence the floor of 1. An area over the cap is destroyed
  // when `s` goes out of scope.
  void give_back(std::unique_ptr<Scratch> s) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < std::max(1u, std::thread::hardware_concurrency())) idle_.push_back(std::move(s));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> idle_;
};

// Every tensor pointer in layers_, embeddings_ and the pool kernel and bias points into this
// mapping.
SentenceEncoder::~SentenceEncoder() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

std::unique_ptr<SentenceEncoder> SentenceEncoder::load(const nlohmann::json& model, const std::string& model_dir,
                                                       const nlohmann::json& tokenizer, std::string& error,
                                                       Precision precision) {
  // The pool is created first, so it exists on every successful return.
  std::unique_ptr<SentenceEncoder> e(new SentenceEncoder());
  e->scratch_ = std::make_unique<ScratchPool>();
  try {
    // The tokenizer is built first because the embedding table is checked below to have a row for
    // each of its pieces.
    e->tokenizer_ = SentencePieceTokenizer::create(tokenizer, error);
    if (!e->tokenizer_) return nullptr;
    // at() throws for a missing key and get<> throws for a wrong type; both end in the catch below
    // as "model file: ..." errors.
    e->info_.id = model.at("id").get<std::string>();
    e->output_width_ = model.at("dimensions").get<size_t>();
    e->window_ = model.at("max_tokens").get<size_t>();
    e->info_.dimensions = e->output_width_;
    e->info_.max_tokens = e->window_;
    if (model.contains("score_floor") && model["score_floor"].is_number())
      e->info_.score_floor = model["score_floor"].get<double>();
    e->embedding_width_ = model.at("embedding_width").get<size_t>();
    e->norm_epsilon_ = model.at("norm_epsilon").get<float>();
    const std::string weights_path = model_dir + "/" + model.at("weights").get<std::string>();
    const size_t expected_bytes = model.at("weights_bytes").get<size_t>();

    const int fd = ::open(weights_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot open " + weights_path + ": " + std::strerror(errno);
      return nullptr;
    }
    struct stat st {};
    // The size must equal weights_bytes exactly, so every bound check below can treat
    // expected_bytes as the mapping's length.
    if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != expected_bytes) {
      ::close(fd);
      error = weights_path + " has " + std::to_string(st.st_size) + " bytes, the model file says " +
              std::to_string(expected_bytes);
      return nullptr;
    }
    // The descriptor is closed right after mapping; the mapping stays valid without it.
    void* map = ::mmap(nullptr, expected_bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
      error = "cannot map " + weights_path + ": " + std::strerror(errno);
      return nullptr;
    }
    // From here, an early return destroys `e`, and its destructor unmaps the file.
    e->mapping_ = map;
    e->mapping_size_ = expected_bytes;

    const nlohmann::json& table = model.at("tensors");
    // A tensor of exactly `shape`, inside the file and 4-byte aligned.
    auto tensor = [&](const std::string& key, std::vector<size_t> shape) -> const float* {
      const nlohmann::json* t = find_tensor(table, key);
      if (t == nullptr) throw std::runtime_error("tensor " + key + " is missing");
      const size_t offset = t->at("offset").get<size_t>();
      const std::vector<size_t> got = t->at("shape").get<std::vector<size_t>>();
      if (got != shape) throw std::runtime_error("tensor " + key + " has an unexpected shape");
      size_t count = 1;
      for (size_t s : shape) count *= s;
      // offset is compared with expected_bytes before it is subtracted, so the unsigned difference
      // cannot wrap. With a 1000-byte file, offset 800 and shape {60}, the tensor needs 240 bytes
      // but only 200 remain, so it is rejected.
      if (offset % 4 != 0 || offset > expected_bytes || count * 4 > expected_bytes - offset)
        throw std::runtime_error("tensor " + key + " lies outside the weights file");
      return reinterpret_cast<const float*>(static_cast<const char*>(e->mapping_) + offset);
    };
    // Takes the row count from the table itself, so tensor() can then demand exactly that shape; a
    // missing entry throws here.
    const size_t rows = table.at("embeddings").at("shape").at(0).get<size_t>();
    if (rows < e->tokenizer_->piece_count())
      throw std::runtime_error("embedding table has fewer rows than the tokenizer has pieces");
    e->vocabulary_rows_ = rows;
    e->embeddings_ = tensor("embeddings", {rows, e->embedding_width_});
    const size_t half = e->embedding_width_ / 2;
    const float* inverse = tensor("timing_inverse_scales", {1, half});
    // At position p, column k < half holds sin(p * inverse[k]) and column half + k holds the
    // matching cosine. With width 256, columns 0-127 hold sines and columns 128-255 hold cosines.
    e->timing_.resize(e->window_ * e->embedding_width_);
    for (size_t p = 0; p < e->window_; ++p) {
      for (size_t k = 0; k < half; ++k) {
        const float angle = static_cast<float>(p) * inverse[k];
        e->timing_[p * e->embedding_width_ + k] = std::sin(angle);
        e->timing_[p * e->embedding_width_ + half + k] = std::cos(angle);
      }
    }
    size_t width = e->embedding_width_;
    const nlohmann::json& layers = model.at("layers");
    for (size_t i = 0; i < layers.size(); ++i) {
      const nlohmann::json& d = layers[i];
      Layer l;
      l.input = d.at("input").get<size_t>();
      l.width = d.at("width").get<size_t>();
      l.attention = d.at("attention").get<size_t>();
      l.heads = d.at("heads").get<size_t>();
      l.ffn = d.at("ffn").get<size_t>();
      l.query_scale = d.at("query_scale").get<float>();
      // Each layer's input must equal the previous width, which is the embedding width for the
      // first layer. heads must divide the attention width evenly, and no layer may be wider than
      // the output.
      if (l.input != width || l.heads == 0 || l.attention % l.heads != 0 || l.width < l.attention ||
          l.width > e->output_width_)
        throw std::runtime_error("layer " + std::to_string(i) + " sizes do not chain");
      const std::string p = "layer" + std::to_string(i) + ".";
      l.attention_norm_scale = tensor(p + "attention_norm_scale", {l.input});
      l.attention_norm_bias = tensor(p + "attention_norm_bias", {l.input});
      l.qkv_kernel = tensor(p + "qkv_kernel", {l.input, 3 * l.attention});
      l.qkv_bias = tensor(p + "qkv_bias", {3 * l.attention});
      l.output_kernel = tensor(p + "output_kernel", {l.attention, l.width});
      l.output_bias = tensor(p + "output_bias", {l.width});
      // Only a layer that changes width has a residual projection; every other layer adds its
      // input unchanged.
      if (l.input != l.width) {
        l.residual_kernel = tensor(p + "residual_kernel", {l.input, l.width});
        l.residual_bias = tensor(p + "residual_bias", {l.width});
      }
      l.ffn_norm_scale = tensor(p + "ffn_norm_scale", {l.width});
      l.ffn_norm_bias = tensor(p + "ffn_norm_bias", {l.width});
      l.ffn_in_kernel = tensor(p + "ffn_in_kernel", {l.width, l.ffn});
      l.ffn_in_bias = tensor(p + "ffn_in_bias", {l.ffn});
      l.ffn_out_kernel = tensor(p + "ffn_out_kernel", {l.ffn, l.width});
      l.ffn_out_bias = tensor(p + "ffn_out_bias", {l.width});
      e->layers_.push_back(l);
      width = l.width;
    }
    // The last layer must end at the output width, because pooling reads rows of that width. The
    // window must be nonzero, because the position table and the scores buffer are sized by it.
    if (e->layers_.empty() || width != e->output_width_ || e->window_ == 0)
      throw std::runtime_error("layers do not end at the output width");
    e->pool_kernel_ = tensor("pool_kernel", {width, width});
    e->pool_bias_ = tensor("pool_bias", {width});
    if (precision == Precision::kFastest && bf16_tiles_available()) {
      // The packed copies replace the float32 kernels, whose mapped pages
      // are handed back (they are read again from the file if ever needed).
      auto pack = [&e](const float* w, size_t k, size_t n, std::optional<Bf16Matrix>& into) {
        // A layer without a residual projection has a null kernel and nothing to pack. A failed
        // pack leaves `into` empty, so the float32 kernel stays in use with its pages kept.
        if (w == nullptr) return;
        into = Bf16Matrix::pack(w, k, n);
        if (!into) return;
        const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        // Rounds the start up and the end down to page boundaries, so only pages lying wholly
        // inside this tensor are released. With 4096-byte pages, a tensor from byte 5000 to byte
        // 15000 releases only the page from 8192 to 12288.
        const uintptr_t begin = (reinterpret_cast<uintptr_t>(w) + page - 1) / page * page;
        const uintptr_t end = (reinterpret_cast<uintptr_t>(w + k * n)) / page * page;
        if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
      };
      for (Layer& l : e->layers_) {
        pack(l.qkv_kernel, l.input, 3 * l.attention, l.qkv);
        pack(l.output_kernel, l.attention, l.width, l.output);
        pack(l.residual_kernel, l.input, l.width, l.residual);
        pack(l.ffn_in_kernel, l.width, l.ffn, l.ffn_in);
        pack(l.ffn_out_kernel, l.ffn, l.width, l.ffn_out);
      }
      e->uses_bf16_ = true;
    }
  } catch (const std::exception& ex) {
    // Any throw from JSON access or from tensor() ends here, and `e`, with its mapping if any, is
    // destroyed on return.
    error = std::string("model file: ") + ex.what();
    return nullptr;
  }
  // Reached only after a successful load, before the first product runs.
  keep_blas_single_threaded();
  return e;
}

void SentenceEncoder::dense(const float* x, size_t rows, const float* kernel, const std::optional<Bf16Matrix>& packed,
                            size_t k, size_t n, float* y, bool accumulate, Scratch& s, double* spent) const {
  // Without a packed copy, the float32 kernel goes through matmul. Otherwise bf16_matmul runs with
  // s.rounded as its working buffer, so `s` must be the current pass's scratch.
  if (!packed) return matmul(x, rows, k, kernel, n, y, accumulate, spent);
  const double start = Clock::now();
  bf16_matmul(x, rows, *packed, y, accumulate, s.rounded);
  *spent += seconds_since(start);
}

std::vector<int32_t> SentenceEncoder::tokenize(std::string_view text) const {
  // Only the first `window_` pieces count, and a piece is a few bytes: a long
  // text is cut at a space well past them, so a huge text costs no more than
  // a page. Cutting at a word boundary keeps the segmentation of the part
  // that is read.
  if (text.size() > kTokenizedPrefixBytes) {
    // find_last_of searches backward from index kTokenizedPrefixBytes. For a 20000-byte text whose
    // last space before that mark is at 16380, the first 16380 bytes are read. With no space, or
    // only one at index 0, the cut falls at exactly kTokenizedPrefixBytes.
    const size_t space = text.find_last_of(" \n", kTokenizedPrefixBytes);
    text = text.substr(0, space == std::string_view::npos || space == 0 ? kTokenizedPrefixBytes : space);
  }
  std::vector<int32_t> ids = tokenizer_->encode(text);
  // Pieces past the window are dropped, matching the length of the position table.
  if (ids.size() > window_) ids.resize(window_);
  return ids;
}

std::vector<float> SentenceEncoder::embed(std::string_view text) const {
  std::vector<std::vector<int32_t>> ids;
  ids.push_back(tokenize(text));
  // out has one entry per input, so [0] exists even for an empty text, which comes back as the
  // zero vector.
  return std::move(embed_tokens(ids)[0]);
}

std::vector<std::vector<float>> SentenceEncoder::embed_batch(const std::vector<std::string>& texts) const {
  std::vector<std::vector<int32_t>> ids;
  ids.reserve(texts.size());
  // The whole batch is tokenized first, so its texts can share passes.
  for (const std::string& text : texts) ids.push_back(tokenize(text));
  return embed_tokens(ids);
}

std::vector<std::vector<float>> SentenceEncoder::embed_tokens(const std::vector<std::vector<int32_t>>& texts,
                                                              EncoderProfile* profile) const {
  std::vector<std::vector<float>> out(texts.size());
  std::vector<const std::vector<int32_t>*> pass;
  std::vector<size_t> positions;
  size_t pass_tokens = 0;
  // Runs the pending texts as one forward pass, puts each vector back at its text's index, then
  // starts an empty pass.
  auto flush = [&] {
    if (pass.empty()) return;
    std::vector<std::vector<float>> vectors;
    forward(pass, vectors, profile);
    for (size_t i = 0; i < positions.size(); ++i) out[positions[i]] = std::move(vectors[i]);
    pass.clear();
    positions.clear();
    pass_tokens = 0;
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const size_t n = std::min(texts[i].size(), window_);
    // An empty text bypasses the encoder and gets the zero vector directly.
    if (n == 0) {
      out[i].assign(output_width_, 0.0f);
      continue;
    }
    // Closes the current pass when this text would push it past kPassTokens; texts of 200, 200 and
    // 200 tokens give one pass of 400 and one of 200. A single text longer than the limit still
    // forms a pass of its own, since flushing an empty pass does nothing.
    if (pass_tokens + n > kPassTokens) flush();
    pass.push_back(&texts[i]);
    positions.push_back(i);
    pass_tokens += n;
  }
  // Runs the texts still pending.
  flush();
  return out;
}

void SentenceEncoder::forward(const std::vector<const std::vector<int32_t>*>& texts,
                              std::vector<std::vector<float>>& out, EncoderProfile* profile) const {
  // products collects time spent in matrix products; the rest of the elapsed time is booked as
  // other.
  const auto start = Clock::now();
  double products = 0;
  std::vector<size_t> begin(texts.size() + 1, 0);
  // begin holds each text's first row in the pass; texts of 3 and 5 tokens give begin {0, 3, 8}
  // and 8 rows in all.
  for (size_t t = 0; t < texts.size(); ++t) begin[t + 1] = begin[t] + std::min(texts[t]->size(), window_);
  const size_t tokens = begin.back();
  // Scratch is sized by the widest layer, because x and normed hold rows of whichever width the
  // current layer has.
  size_t widest = embedding_width_, widest_ffn = 0;
  for (const Layer& l : layers_) {
    widest = std::max(widest, std::max(l.width, l.attention));
    widest_ffn = std::max(widest_ffn, l.ffn);
  }
  std::unique_ptr<Scratch> scratch = scratch_->take();
  Scratch& s = *scratch;
  s.size_for(tokens, widest, widest_ffn, window_);

  // Token rows: the embedding twice (the graph adds the position-signalled
  // embedding to the embedding itself) plus the position signal.
  const size_t ew = embedding_width_;
  for (size_t t = 0; t < texts.size(); ++t) {
    for (size_t p = 0; p < begin[t + 1] - begin[t]; ++p) {
      int32_t id = (*texts[t])[p];
      // An id outside the embedding table reads row 0 instead.
      if (id < 0 || static_cast<size_t>(id) >= vocabulary_rows_) id = 0;
      const float* row = embeddings_ + static_cast<size_t>(id) * ew;
      const float* signal = timing_.data() + p * ew;
      float* x = s.x.data() + (begin[t] + p) * ew;
      for (size_t i = 0; i < ew; ++i) x[i] = row[i] + (row[i] + signal[i]);
    }
  }

  for (const Layer& l : layers_) {
    // Each token's qkv row is laid out as [queries | keys | values], each l.attention wide. Head h
    // takes columns h*head up to (h+1)*head of each part.
    const size_t qkv_width = 3 * l.attention, head = l.attention / l.heads;
    // Pre-norm: attention reads the normalised input, while x keeps the raw input for the
    // residual.
    layer_norm(s.x.data(), tokens, l.input, l.attention_norm_scale, l.attention_norm_bias, norm_epsilon_,
               s.normed.data());
    dense(s.normed.data(), tokens, l.qkv_kernel, l.qkv, l.input, qkv_width, s.qkv.data(), false, s, &products);
    add_bias(s.qkv.data(), tokens, qkv_width, l.qkv_bias);
    // Each text attends within itself, head by head.
    for (size_t t = 0; t < texts.size(); ++t) {
      const size_t n = begin[t + 1] - begin[t];
      const float* qkv = s.qkv.data() + begin[t] * qkv_width;
      float* attended = s.attended.data() + begin[t] * l.attention;
      for (size_t h = 0; h < l.heads; ++h) {
        const float* q = qkv + h * head;
        const float* k = qkv + l.attention + h * head;
        const float* v = qkv + 2 * l.attention + h * head;
        auto product_start = Clock::now();
        // Produces this text's n by n scores: query_scale times Q times K transposed, with keys
        // read at stride qkv_width. Rows of other texts are never touched.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(n),
                    static_cast<int>(head), l.query_scale, q, static_cast<int>(qkv_width), k,
                    static_cast<int>(qkv_width), 0.0f, s.scores.data(), static_cast<int>(n));
        products += seconds_since(product_start);
        softmax_rows(s.scores.data(), n, n);
        product_start = Clock::now();
        // Writes this head's output into its own column slice of the attended rows, at stride
        // l.attention, so all the heads together fill each row.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(n), static_cast<int>(head),
                    static_cast<int>(n), 1.0f, s.scores.data(), static_cast<int>(n), v,
                    static_cast<int>(qkv_width), 0.0f, attended + h * head, static_cast<int>(l.attention));
        products += seconds_since(product_start);
      }
    }
    // The residual: the layer's input, projected when the width changes.
    if (l.residual_kernel != nullptr) {
      // The input is projected into normed, which is free once the qkv product is done, and copied
      // back over x. x then holds rows of the new width, ready for the output product to add onto.
      dense(s.x.data(), tokens, l.residual_kernel, l.residual, l.input, l.width, s.normed.data(), false, s,
            &products);
      add_bias(s.normed.data(), tokens, l.width, l.residual_bias);
      std::copy(s.normed.begin(), s.normed.begin() + static_cast<ptrdiff_t>(tokens * l.width), s.x.begin());
    }
    // accumulate adds the attention output onto the residual already in x.
    dense(s.attended.data(), tokens, l.output_kernel, l.output, l.attention, l.width, s.x.data(), true, s,
          &products);
    add_bias(s.x.data(), tokens, l.width, l.output_bias);

    // Second pre-norm: the feed-forward block reads normalised rows, while x keeps the residual.
    layer_norm(s.x.data(), tokens, l.width, l.ffn_norm_scale, l.ffn_norm_bias, norm_epsilon_, s.normed.data());
    dense(s.normed.data(), tokens, l.ffn_in_kernel, l.ffn_in, l.width, l.ffn, s.hidden.data(), false, s, &products);
    add_bias_relu(s.hidden.data(), tokens, l.ffn, l.ffn_in_bias);
    // Adds the feed-forward output onto x, which forms the second residual.
    dense(s.hidden.data(), tokens, l.ffn_out_kernel, l.ffn_out, l.ffn, l.width, s.x.data(), true, s, &products);
    add_bias(s.x.data(), tokens, l.width, l.ffn_out_bias);
  }

  // Mean over each text's tokens, the tanh layer, unit length.
  const size_t w = output_width_;
  // Rows of s.x are output_width_ wide here, because load requires the last layer to end at that
  // width.
  std::vector<float> pooled(texts.size() * w, 0.0f);
  for (size_t t = 0; t < texts.size(); ++t) {
    float* m = pooled.data() + t * w;
    for (size_t r = begin[t]; r < begin[t + 1]; ++r)
      for (size_t i = 0; i < w; ++i) m[i] += s.x[r * w + i];
    // Every text in a pass has at least one token, so the floor of 1 only guards the division.
    const float count = static_cast<float>(std::max<size_t>(1, begin[t + 1] - begin[t]));
    for (size_t i = 0; i < w; ++i) m[i] /= count;
  }
  std::vector<float> z(texts.size() * w);
  // One product covers all texts of the pass: pooled [texts, w] times the [w, w] pool kernel.
  matmul(pooled.data(), texts.size(), w, pool_kernel_, w, z.data(), false, &products);
  out.resize(texts.size());
  for (size_t t = 0; t < texts.size(); ++t) {
    std::vector<float>& v = out[t];
    v.resize(w);
    float sum = 0;
    for (size_t i = 0; i < w; ++i) {
      v[i] = std::tanh(z[t * w + i] + pool_bias_[i]);
      sum += v[i] * v[i];
    }
    // A vector whose entries all come out 0 stays the zero vector rather than being divided by
    // zero.
    if (sum > 0) {
      const float inverse = 1.0f / std::sqrt(sum);
      for (float& x : v) x *= inverse;
    }
  }
  // The buffers go back to the pool before profiling, and nothing reads `s` after this point.
  scratch_->give_back(std::move(scratch));
  if (profile != nullptr) {
    profile->matrix_products += products;
    profile->other += seconds_since(start) - products;
  }
}
