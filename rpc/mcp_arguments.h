// Checking the arguments of an MCP tool call against the tool's own input
// schema, so that a schema is written once and both shown to clients and
// enforced. Understands the part of JSON Schema the tools use: an object
// with `properties`, `required` and `additionalProperties: false`, and per
// property `type` (string, integer, boolean, or array of strings), `enum`,
// `minimum`, `maximum` and `minLength`.
//
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace lumenfold_mcp {

// A tool call whose arguments its schema refuses; the message says which
// argument is wrong and what it must be. Answered as a tool error (the model
// can correct the call), not as a protocol error.
class ToolInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ToolInputError unless `arguments` (an object) satisfies `schema`.
void check_arguments(const nlohmann::json& arguments, const nlohmann::json& schema);

}  // namespace lumenfold_mcp
