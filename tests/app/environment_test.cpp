// Numbers from the environment: the one grammar (base/env_number.h) and the
// rule of every numeric setting, in one table.
#include "app/environment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/env_number.h"

namespace {

constexpr size_t kBudget = 734003200;  // the resident budget's default
constexpr int32_t kInt32Max = 2147483647;

// One text per row is fed to every parser, with each parser's expected result beside it.
struct EnvCase {
  const char* text;                 // null: unset
  std::optional<int64_t> number;    // parse_env_number, no suffix
  std::optional<int64_t> size;      // parse_env_number with K/M/G
  int32_t workers;                  // LUMENFOLD_INDEX_WORKERS
  int32_t nice;                     // LUMENFOLD_INDEX_NICE (0: keep inherited)
  int32_t realtime_ms;              // LUMENFOLD_REALTIME_SEARCH_MS
  size_t budget;                    // LUMENFOLD_RESIDENT_BUDGET
};

// Reading the table: text that does not parse gives each setting its default (0 workers, nice 10,
// 5000 ms, kBudget). "0" gives 1 worker, nice 0, 0 ms and a budget of 0. "-3" gives 1 worker, nice
// 0 and 0 ms, but the default budget. K, M and G multiply by 1024, 1024² and 1024³ only in size
// mode. "3000000000" caps the millisecond setting at kInt32Max, while workers and nice fall back
// to their defaults. Anything past int64, before or after multiplying, has no value.
TEST(EnvironmentNumbers, GrammarAndEverySettingsRule) {
  const std::optional<int64_t> none;
  const std::vector<EnvCase> cases = {
      {nullptr, none, none, 0, 10, 5000, kBudget},
      {"", none, none, 0, 10, 5000, kBudget},
      {"   ", none, none, 0, 10, 5000, kBudget},
      {"abc", none, none, 0, 10, 5000, kBudget},
      {"6x", none, none, 0, 10, 5000, kBudget},
      {"0x10", none, none, 0, 10, 5000, kBudget},
      {"1.5", none, none, 0, 10, 5000, kBudget},
      {"+-3", none, none, 0, 10, 5000, kBudget},
      {"0", 0, 0, 1, 0, 0, 0},
      {"1", 1, 1, 1, 1, 1, 1},
      {"-3", -3, -3, 1, 0, 0, kBudget},
      {"+7", 7, 7, 7, 7, 7, 7},
      {" 15 ", 15, 15, 15, 15, 15, 15},
      {"4096", 4096, 4096, 4096, 4096, 4096, 4096},
      {"2k", none, 2048, 0, 10, 5000, 2048},
      {"1M", none, 1 << 20, 0, 10, 5000, 1 << 20},
      {" 3G", none, int64_t{3} << 30, 0, 10, 5000, size_t{3} << 30},
      {"-1G", none, -(int64_t{1} << 30), 0, 10, 5000, kBudget},
      {"G", none, none, 0, 10, 5000, kBudget},
      {"3000000000", 3000000000, 3000000000, 0, 10, kInt32Max, 3000000000},
      {"9223372036854775807", INT64_MAX, INT64_MAX, 0, 10, kInt32Max, size_t{INT64_MAX}},
      {"9223372036854775808", none, none, 0, 10, 5000, kBudget},   // past int64
      {"9000000000000G", none, none, 0, 10, 5000, kBudget},        // past int64 once multiplied
  };
  // The trace names the text being tested, so a failing row can be found.
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.text ? std::string("\"") + c.text + "\"" : "unset");
    EXPECT_EQ(parse_env_number(c.text), c.number);
    EXPECT_EQ(parse_env_number(c.text, EnvNumberSuffix::kSize), c.size);
    EXPECT_EQ(indexing_workers_from_env(c.text), c.workers);
    EXPECT_EQ(index_nice_from_env(c.text), c.nice);
    EXPECT_EQ(realtime_search_ms_from_env(c.text), c.realtime_ms);
    EXPECT_EQ(resident_budget_from_env(c.text), c.budget);
  }
}

}  // namespace
