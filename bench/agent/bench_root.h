// The temporary root an agent benchmark runs under: <tmp>/<name>_<pid> with
// its "papers" folder, made the service's root directory. Standard output is
// switched to line buffering so that progress shows while a long run goes
// on. The driver removes the root when it ends.
//
// Header only; call once, at the start of main.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/settings.h"

inline std::string make_agent_bench_root(const std::string& name) {
  const std::string root = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()));
  std::filesystem::create_directories(root + "/papers");
  local_llm_root_dir = root;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return root;
}
