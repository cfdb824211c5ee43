// The MCP tools of the service: the library's search, passages, metadata,
// page text, citations, collections, tags and index status, each a thin
// front of the JSON-RPC method (or its shared function) that does the work,
// with an input schema that is enforced, an output schema its structured
// answer follows, and a bounded answer that says how to ask for more.
// Every tool only reads: none starts indexing, agent tasks or downloads.
//
// Thread safety: the table is built once on first use and read-only after;
// tools run concurrently on any thread, as the methods behind them do.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumenfold_mcp {

struct McpTool {
  std::string name;
  std::string title;
  std::string description;
  nlohmann::json input_schema;
  nlohmann::json output_schema;
  // The structured answer for arguments that satisfy `input_schema`; throws
  // ToolInputError or quirewise_rpc::DomainError for a call it cannot serve.
  std::function<nlohmann::json(const nlohmann::json& arguments)> run;
};

const std::vector<McpTool>& mcp_tools();
// The tool of that name, or null.
const McpTool* find_mcp_tool(const std::string& name);
// The tool as "tools/list" shows it.
nlohmann::json tool_listing(const McpTool& tool);

// Limits of one answer.
inline constexpr int kMaxSearchResults = 50;
inline constexpr int kMaxPassages = 20;
inline constexpr int kMaxPagesPerRead = 20;
inline constexpr size_t kMaxTextBytesPerRead = 48 * 1024;
inline constexpr size_t kMaxListEntries = 200;
inline constexpr size_t kMaxFieldBytes = 4000;
inline constexpr size_t kMaxCitationBytes = 16000;

}  // namespace lumenfold_mcp
