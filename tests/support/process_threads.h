// Counting a process's threads from /proc, for tests that check which
// threads a process starts.
#pragma once

#include <sys/types.h>

// Number of threads of process `pid` (entries of /proc/<pid>/task); -1 when
// the directory cannot be read.
int thread_count(pid_t pid);
