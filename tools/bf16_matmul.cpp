/*
 * Multiplies float32 activations by a bfloat16 weight matrix on AMX tiles. `pack` rounds the
 * weights once into 16x32 tiles of depth pairs. `bf16_matmul` rounds each call's activations into
 * caller-owned scratch padded to a multiple of 32 rows. `tile_product` then builds each 32x32
 * block of sums in four tiles and writes or adds it into y. `bf16_tiles_available` checks CPUID
 * and asks the kernel for tile permission once per process; the products do no check of their own,
 * so callers run them only after it returned true.
 */
#include "tools/bf16_matmul.h"

#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr long kArchRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
constexpr long kTileDataFeature = 18;            // XFEATURE_XTILEDATA

// Tile shapes: every tile is 16 rows of 64 bytes (16 floats or 32
// bfloat16). Tiles 0-3 hold a 32x32 block of sums, 4-5 two row blocks of
// activations, 6-7 two column blocks of weights.
struct TileConfig {
  // The 64 bytes `_tile_loadconfig` reads: palette, start row, 14 reserved, 16 row widths in
  // bytes, 16 row counts; tiles 8-15 stay zero.
  uint8_t palette = 1;
  uint8_t start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t bytes_per_row[16] = {};
  uint8_t rows[16] = {};
};

uint16_t to_bf16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  // Adds 0x7FFF plus the lowest kept bit. For 0x3F808000 (kept bit 0) this gives 0x3F80FFFF, which
  // truncates to 0x3F80. For 0x3F818000 (kept bit 1) it gives 0x3F820000, which becomes 0x3F82.
  bits += 0x7FFF + ((bits >> 16) & 1);  // round to nearest even
  return static_cast<uint16_t>(bits >> 16);
}

// Offset of weight (k, n) in the packed layout: column blocks of 16, then
// depth blocks of 32, each a 16x32 tile whose row p holds the pairs
// (2p, 2p+1) of depth for its 16 columns.
size_t packed_offset(size_t k, size_t n, size_t depth) {
  // Example with depth 64: weight (5, 17) is in block 1*2+0 = 2, starting at 1024. Its depth pair
  // row is 2, adding 64; column 1 adds 2 and the odd depth adds 1, giving 1091.
  const size_t block = (n / 16) * (depth / 32) + k / 32;
  return (block * 16 + (k % 32) / 2) * 32 + (n % 16) * 2 + (k & 1);
}

__attribute__((target("avx512f,avx512bf16"))) void round_rows(const float* x, size_t rows, size_t padded_rows,
                                                               size_t k, uint16_t* out) {
  for (size_t r = 0; r < rows; ++r) {
    const float* in = x + r * k;
    uint16_t* o = out + r * k;
    for (size_t i = 0; i < k; i += 32) {
      // The second operand fills the low 16 lanes, so `in + i` goes second to keep element order;
      // k must be a multiple of 32.
      const __m512bh v = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(in + i + 16), _mm512_loadu_ps(in + i));
      _mm512_storeu_si512(o + i, reinterpret_cast<__m512i>(v));
    }
  }
  // Zeroed padding rows make the second 16-row tile load read zeros; their sums are never copied
  // to y.
  std::fill(out + rows * k, out + padded_rows * k, static_cast<uint16_t>(0));
}

__attribute__((target("amx-tile,amx-bf16,avx512f"))) void tile_product(const uint16_t* a, size_t rows,
                                                                       size_t padded_rows, size_t k,
                                                                       const uint16_t* b, size_t n, float* y,
                                                                       bool accumulate) {
  TileConfig config;
  for (int t = 0; t < 8; ++t) {
    config.rows[t] = 16;
    config.bytes_per_row[t] = 64;
  }
  _tile_loadconfig(&config);
  // 64-byte alignment lets the aligned loads at `sums` and `sums + 16` (row offsets of 128 bytes)
  // stay legal.
  alignas(64) float block[32 * 32];
  const size_t a_stride = k * 2, depth_blocks = k / 32;
  for (size_t n0 = 0; n0 < n; n0 += 32) {
    // Each column block of 16 holds depth_blocks tiles of 512 values; b0 and b1 are the two
    // 16-column halves of this 32-column stripe.
    const uint16_t* b0 = b + (n0 / 16) * depth_blocks * 512;
    const uint16_t* b1 = b0 + depth_blocks * 512;
    // padded_rows is a multiple of 32, so a1 stays inside the scratch buffer.
    for (size_t m0 = 0; m0 < padded_rows; m0 += 32) {
      _tile_zero(0);
      _tile_zero(1);
      _tile_zero(2);
      _tile_zero(3);
      const uint16_t* a0 = a + m0 * k;
      const uint16_t* a1 = a0 + 16 * k;
      for (size_t kb = 0; kb < depth_blocks; ++kb) {
        _tile_loadd(4, a0 + kb * 32, a_stride);
        _tile_loadd(5, a1 + kb * 32, a_stride);
        // A stride of 64 bytes walks one packed tile row of 32 values.
        _tile_loadd(6, b0 + kb * 512, 64);
        _tile_loadd(7, b1 + kb * 512, 64);
        // Tile 0 gets rows 0-15 by columns 0-15, tile 1 columns 16-31, tiles 2 and 3 the same for
        // rows 16-31.
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(2, 5, 6);
        _tile_dpbf16ps(3, 5, 7);
      }
      // A stride of 128 bytes (32 floats) lays the four 16x16 tiles out as one row-major 32x32
      // block.
      _tile_stored(0, block, 128);
      _tile_stored(1, block + 16, 128);
      _tile_stored(2, block + 16 * 32, 128);
      _tile_stored(3, block + 16 * 32 + 16, 128);
      // Only real rows reach y, so a y of `rows` rows is never overrun.
      const size_t end = std::min(m0 + 32, rows);
      for (size_t r = m0; r < end; ++r) {
        float* out = y + r * n + n0;
        const float* sums = block + (r - m0) * 32;
        if (accumulate) {
          _mm512_storeu_ps(out, _mm512_add_ps(_mm512_loadu_ps(out), _mm512_load_ps(sums)));
          _mm512_storeu_ps(out + 16, _mm512_add_ps(_mm512_loadu_ps(out + 16), _mm512_load_ps(sums + 16)));
        } else {
          _mm512_storeu_ps(out, _mm512_load_ps(sums));
          _mm512_storeu_ps(out + 16, _mm512_load_ps(sums + 16));
        }
      }
    }
  }
  _tile_release();
}

}  // namespace

bool bf16_tiles_available() {
  // Evaluated once, on the first call; the static initialisation is done once even when threads
  // call together.
  static const bool available = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool tiles = (d & (1u << 24)) != 0 && (d & (1u << 22)) != 0;  // AMX-TILE, AMX-BF16
    const bool avx512 = (b & (1u << 16)) != 0;                             // AVX512F
    if (!tiles || !avx512 || __get_cpuid_count(7, 1, &a, &b, &c, &d) == 0) return false;
    if ((a & (1u << 5)) == 0) return false;  // AVX512-BF16
    // The kernel grants the tile data state only after this request; a refusal makes tiles
    // unavailable.
    return ::syscall(SYS_arch_prctl, kArchRequestPermission, kTileDataFeature) == 0;
  }();
  return available;
}

std::optional<Bf16Matrix> Bf16Matrix::pack(const float* w, size_t k, size_t n) {
  // The kernel steps 32 columns and 32 depth values at a time, so other shapes are refused.
  if (k == 0 || n == 0 || k % 32 != 0 || n % 32 != 0) return std::nullopt;
  Bf16Matrix m;
  m.k_ = k;
  m.n_ = n;
  m.packed_.resize(k * n);
  for (size_t r = 0; r < k; ++r)
    for (size_t c = 0; c < n; ++c) m.packed_[packed_offset(r, c, k)] = to_bf16(w[r * n + c]);
  return m;
}

void bf16_matmul(const float* x, size_t rows, const Bf16Matrix& w, float* y, bool accumulate,
                 std::vector<uint16_t>& scratch) {
  if (rows == 0) return;
  // Rounds up to whole 32-row blocks: 5 rows give 32, 33 give 64.
  const size_t padded = (rows + 31) / 32 * 32;
  scratch.resize(padded * w.k_);
  round_rows(x, rows, padded, w.k_, scratch.data());
  tile_product(scratch.data(), rows, padded, w.k_, w.packed_.data(), w.n_, y, accumulate);
}
