// Matrix products on the CPU's AMX tile unit in bfloat16 with float32 sums,
// for the sentence encoder's dense layers: about three times the float32
// BLAS rate on CPUs that have it (Intel Sapphire Rapids and later).
// Weights are packed once into the tile unit's pair-interleaved layout;
// activations are rounded to bfloat16 per product.
//
// `bf16_tiles_available` asks the CPU (CPUID) and the kernel (permission
// to use the tile data state) once per process; without them callers use
// float32.
//
// Thread safety: a packed matrix is immutable; `bf16_matmul` may run on any
// number of threads at once (each uses its own tile state and `scratch`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

bool bf16_tiles_available();

class Bf16Matrix {
 public:
  // w is [k, n] row-major float32; both sizes must be multiples of 32.
  static std::optional<Bf16Matrix> pack(const float* w, size_t k, size_t n);
  size_t rows() const { return k_; }
  size_t columns() const { return n_; }

 private:
  friend void bf16_matmul(const float*, size_t, const Bf16Matrix&, float*, bool, std::vector<uint16_t>&);
  size_t k_ = 0, n_ = 0;
  std::vector<uint16_t> packed_;
};

// y[rows, n] (+)= x[rows, k] * w; `scratch` holds the rounded activations.
void bf16_matmul(const float* x, size_t rows, const Bf16Matrix& w, float* y, bool accumulate,
                 std::vector<uint16_t>& scratch);
