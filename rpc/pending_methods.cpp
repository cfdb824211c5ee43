// Methods whose implementation has not landed yet answer as unknown methods.
// Each moves to its own file when it is implemented.
#include "rpc/methods.h"
#include "rpc/rpc_endpoint.h"

namespace quirewise_rpc {

namespace {
[[noreturn]] void not_available(const char* method) {
  throw DomainError("method_not_found", std::string("unknown method \"") + method + "\"");
}
}  // namespace


}  // namespace quirewise_rpc
