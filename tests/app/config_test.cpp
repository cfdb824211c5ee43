/*
 * Checks how service settings are derived. scan_command_line turns arguments into flags such as
 * pdf_worker and mcp. resolve_service_settings combines those flags with a home directory, a port
 * value from the environment and a root override, and reports bad input through a non-empty error
 * instead of a port. apply_service_settings then writes the derived paths into the shared settings
 * globals. The numeric helpers that read the environment are checked alongside.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/config.h"
#include "app/environment.h"
#include "base/settings.h"

namespace {

struct PortCase {
  std::vector<std::string> args;
  const char* env_port;
  bool worker;
  int expected_port;  // 0 = the settings carry an error (exit status 2)
};

// Worked rules from the table: an env port "9500" beats --port 9123, while "abc" or "" falls back
// to the command line. A bare trailing "--port" keeps the default 9080. A first positional "9123"
// is the port. Ports run from 1 to 65535, so "0", "65536" and "80a" give errors.
TEST(ServiceSettings, CommandLineAndEnvironmentPortRules) {
  const std::vector<PortCase> cases = {
      {{"agent"}, nullptr, false, 9080},
      {{"agent", "9123"}, nullptr, false, 9123},
      {{"agent", "--port", "9123", "extra"}, nullptr, false, 9123},
      {{"agent", "extra", "--port"}, nullptr, false, 9080},
      {{"agent", "--port"}, nullptr, false, 9080},
      {{"agent", "--port", "9123"}, "9500", false, 9500},
      {{"agent", "--port", "9123"}, "abc", false, 9123},
      {{"agent", "--port", "9123"}, "", false, 9123},
      {{"agent", "--pdf-worker"}, nullptr, true, 0},
      {{"agent", "--port", "9000", "--pdf-worker"}, nullptr, true, 0},
      {{"agent", "--port", "--pdf-worker"}, nullptr, false, 0},  // "--pdf-worker" is the port value
      {{"agent", "notaport"}, nullptr, false, 0},
      {{"agent", "--port", "0"}, nullptr, false, 0},
      {{"agent", "--port", "65536"}, nullptr, false, 0},
      {{"agent", "--port", "80a"}, nullptr, false, 0},
      {{"agent", "--port", "65535"}, nullptr, false, 65535},
      // --mcp (the stdio MCP server) is no port, and takes the port it talks to.
      {{"agent", "--mcp"}, nullptr, false, 9080},
      {{"agent", "--mcp", "--port", "9123"}, "9500", false, 9500},
      {{"agent", "--port", "9123", "--mcp"}, nullptr, false, 9123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine cl = scan_command_line(c.args);
    EXPECT_EQ(cl.pdf_worker, c.worker);
    EXPECT_EQ(cl.mcp, std::find(c.args.begin(), c.args.end(), "--mcp") != c.args.end());
    // Worker mode skips settings resolution, so its expected_port is never read.
    if (c.worker) continue;
    // The last argument is the root override, left unset here.
    ServiceSettings s = resolve_service_settings(cl, "/home/u", c.env_port, nullptr);
    if (c.expected_port == 0) {
      EXPECT_FALSE(s.error.empty());
    } else {
      EXPECT_TRUE(s.error.empty()) << s.error;
      EXPECT_EQ(s.port, c.expected_port);
    }
  }
}

TEST(ServiceSettings, RootAndDataDirectories) {
  CommandLine none;
  ServiceSettings s = resolve_service_settings(none, "/home/u", nullptr, nullptr);
  EXPECT_EQ(s.root_dir, "/home/u/.lumenfold");
  EXPECT_EQ(s.zotero_data_dir, "/home/u/Zotero");
  // An empty root override counts as unset. A given root is kept exactly, trailing slash included.
  EXPECT_EQ(resolve_service_settings(none, "/home/u", nullptr, "").root_dir, "/home/u/.lumenfold");
  EXPECT_EQ(resolve_service_settings(none, "/home/u", nullptr, "/data/r/").root_dir, "/data/r/");
  // Without a home directory and without a root override there is no root, so the result is an
  // error.
  EXPECT_FALSE(resolve_service_settings(none, nullptr, nullptr, nullptr).error.empty());

  // Every derived path hangs off root_dir, for example the log becomes
  // /home/u/.lumenfold/lumenfold-agent.log.
  apply_service_settings(s);
  EXPECT_EQ(log_file_path, "/home/u/.lumenfold/lumenfold-agent.log");
  EXPECT_EQ(parsed_pages_vdb_dir, "/home/u/.lumenfold/vectors");
  EXPECT_EQ(general_text_index_dir, "/home/u/.lumenfold/standard-text-index");
  EXPECT_EQ(private_text_index_dir, "/home/u/.lumenfold/private-text-index");
  EXPECT_EQ(get_zotero_data_dir(), "/home/u/Zotero");
}

// Unset or unparsable text gives 0, and numbers below 1, such as "0" or "-3", are raised to 1.
TEST(ServiceSettings, IndexingWorkersFromEnvironment) {
  const std::vector<std::pair<const char*, int>> cases = {
      {nullptr, 0}, {"0", 1}, {"1", 1}, {"-3", 1}, {"2", 2}, {"6", 6}, {"abc", 0}, {"", 0}, {"6x", 0},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(indexing_workers_from_env(value), expected) << (value ? value : "(unset)");
  }
}

// Only a plain optionally signed decimal that fits is accepted. A leading space, hex or
// "99999999999" gives no value.
TEST(ServiceSettings, DecimalParsing) {
  EXPECT_EQ(parse_decimal_int("42"), 42);
  EXPECT_EQ(parse_decimal_int("-7"), -7);
  EXPECT_EQ(parse_decimal_int("+7"), 7);
  EXPECT_FALSE(parse_decimal_int(""));
  EXPECT_FALSE(parse_decimal_int(" 7"));
  EXPECT_FALSE(parse_decimal_int("0x10"));
  EXPECT_FALSE(parse_decimal_int("99999999999"));
}

}  // namespace
