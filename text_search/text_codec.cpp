#include "text_search/text_codec.h"

#include <zstd.h>

#include <memory>

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Page texts are compressed one by one on the indexing path; a context per
// thread saves zstd's allocation of its work space for every page.
ZSTD_CCtx* threadCCtx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  return ctx.get();
}

ZSTD_DCtx* threadDCtx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}

}  // namespace

std::string TextCodec::compress(const char* bytes, size_t length, uint8_t& codec) {
  codec = kRaw;
  if (length > kRawLimit) {
    // Stored texts live as long as their segment: compressing into a scratch
    // buffer and copying out the written bytes keeps each one at its size
    // instead of at zstd's worst-case bound (about the raw length).
    thread_local std::string scratch;
    scratch.resize(ZSTD_compressBound(length));
    ZSTD_CCtx* ctx = threadCCtx();
    size_t written = ctx ? ZSTD_compressCCtx(ctx, scratch.data(), scratch.size(), bytes, length, kZstdLevel)
                         : ZSTD_compress(scratch.data(), scratch.size(), bytes, length, kZstdLevel);
    if (!ZSTD_isError(written) && written < length) {
      codec = kZstd;
      return std::string(scratch.data(), written);
    }
  }
  return std::string(bytes, length);
}

std::string TextCodec::decompress(const char* bytes, size_t length, uint8_t codec,
                                  uint32_t rawLength) {
  if (length == 0 || codec != kZstd) return std::string(bytes, length);
  // The frame header records the content size. A frame larger than the
  // recorded raw length could not fit the buffer anyway, and checking first
  // keeps a corrupt length from a damaged file from allocating gigabytes.
  size_t capacity = rawLength;
  unsigned long long frameSize = ZSTD_getFrameContentSize(bytes, length);
  if (frameSize == ZSTD_CONTENTSIZE_ERROR) return std::string(bytes, length);
  if (frameSize != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (frameSize > rawLength) return std::string(bytes, length);
    capacity = static_cast<size_t>(frameSize);
  }
  std::string out(capacity, '\0');
  ZSTD_DCtx* ctx = threadDCtx();
  size_t got = ctx ? ZSTD_decompressDCtx(ctx, out.data(), out.size(), bytes, length)
                   : ZSTD_decompress(out.data(), out.size(), bytes, length);
  if (ZSTD_isError(got)) return std::string(bytes, length);
  out.resize(got);
  return out;
}
