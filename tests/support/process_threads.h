// Looking at processes through /proc: counting a process's threads, for
// tests that check which threads a process starts, and finding a child
// process by name.
#pragma once

#include <sys/types.h>

#include <string>

// Number of threads of process `pid` (entries of /proc/<pid>/task); -1 when
// the directory cannot be read.
int thread_count(pid_t pid);

// A child of `parent` whose kernel command name is `name` (cut to the
// kernel's 15 characters); -1 when there is none.
pid_t child_process_named(pid_t parent, const std::string& name);
