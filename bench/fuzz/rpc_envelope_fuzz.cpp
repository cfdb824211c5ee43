// The JSON-RPC endpoint: the envelope and every method's parameters, as the
// HTTP route hands them over (the body text).
#include <cstddef>
#include <cstdint>
#include <string>

#include "bench/fuzz/fuzz_support.h"
#include "rpc/rpc_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_root();
  quirewise_rpc::handle_rpc_body(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
