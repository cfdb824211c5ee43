/*
 * Streams a file through an OpenSSL SHA-256 digest context in 64 KiB reads and renders the result
 * as lowercase hex; the file and the context sit in unique_ptrs with their release functions, so
 * every early error return closes and frees them.
 */
#include "base/file_digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

std::string getFileSHA256(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return "Error: Could not open file";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return "Error: Init failed";
  std::vector<unsigned char> chunk(65536);
  for (;;) {
    size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (n > 0 && EVP_DigestUpdate(context.get(), chunk.data(), n) != 1) return "Error: Update failed";
    // A short read ends the loop, whether at end of file or on an error; ferror tells the two
    // apart.
    if (n < chunk.size()) {
      // A read error (a directory, an I/O fault) must not pass for the digest
      // of a shorter file.
      if (std::ferror(file.get())) return "Error: Update failed";
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return "Error: Finalize failed";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  // Each digest byte becomes two digits, high nibble first: 0xA3 gives "a3", so SHA-256's 32 bytes
  // give 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}
