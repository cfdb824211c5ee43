// Programs of the build tree a benchmark driver belongs to. The build
// folder is compiled into each driver (LF_BUILD_DIR), so a driver finds its
// own tree's programs wherever it is started from; an environment variable
// may name another program instead.
//
// Header only; no state.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

// The program `name` of this build tree, or the path in the environment
// variable `override_variable` when it is set. Prints a plain message to
// standard error and answers nullopt when that file is not an executable.
inline std::optional<std::string> build_tree_program(const char* override_variable, const std::string& name) {
  const char* configured = std::getenv(override_variable);
  const std::string path = configured != nullptr ? std::string(configured) : std::string(LF_BUILD_DIR) + "/" + name;
  if (::access(path.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "cannot run %s: %s is not an executable file (build the target %s, or set %s)\n",
                 name.c_str(), path.c_str(), name.c_str(), override_variable);
    return std::nullopt;
  }
  return path;
}
