// The REST bodies: the nesting check every POST route runs first, and the
// "/init" route's reading of its body (the one route with body logic that
// needs no network peer).
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/init_route.h"
#include "base/input_limits.h"
#include "bench/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_root();
  httplib::Request req;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  // Routes see only bodies that pass the nesting check.
  if (json_nesting_exceeds(req.body)) return 0;
  httplib::Response res;
  handle_init_route(req, res);
  return 0;
}
