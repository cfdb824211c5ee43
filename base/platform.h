// Platform layer: the operating-system services the service relies on
// (machine identity, processor, power, memory, GPUs, listening ports,
// processes by name, child processes). One Linux implementation.
//
// All functions are thread-safe and keep no state between calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The machine's stable identity as a UUID string (from /etc/machine-id), at
// most 255 bytes; "unknown-mac" when it cannot be read.
std::string getUniqueID();

// True when the processor brand string contains "Apple".
bool is_apple_chip();

// True when a battery reports that it is discharging (the machine runs on
// battery power).
bool is_battery_discharging();

// Installed memory in bytes; nullopt when it cannot be read.
std::optional<uint64_t> total_memory_bytes();

// Hands the allocator's free memory back to the system (glibc's
// malloc_trim): called after work that frees much at once (seals, merges,
// the end of an indexing job), so that the process shrinks with what it
// holds instead of staying at its peak.
void release_free_heap();

// Makes the allocator give freed memory back as it goes, for a process that
// runs for days beside the user's other programs: blocks of 1 MiB and more
// are mapped on their own (returned to the system when freed), and free
// memory above 1 MiB at the top of a heap is returned at once. By default
// glibc raises both limits after the first large block is freed (up to
// 32 and 64 MiB), after which each thread's heap keeps tens of MiB it no
// longer uses. Call once, early, before other threads start.
void return_freed_heap_promptly();

// Number of hardware threads; 0 when unknown.
int hardware_threads();

// Path of the running executable; "" when it cannot be read.
std::string executable_path();
// The IPv4 and IPv6 addresses of the machine's network interfaces, as
// numeric texts (IPv6 without brackets or zone); empty when they cannot be
// listed.
std::vector<std::string> local_ip_addresses();

struct GpuMemoryPool {
  int index = 0;
  uint64_t total_bytes = 0;
  uint64_t usable_bytes = 0;
};
// One pool per GPU a vendor tool (nvidia-smi) reports, numbered in the
// tool's order; none when no tool answers. Unified memory is not assumed.
std::vector<GpuMemoryPool> detect_gpu_memory_pools();

// Whether a TCP socket on `port` (local or remote side) exists:
//   0  a socket on the port is listening
//  -1  the socket tables cannot be read
//  -2  the port appears nowhere
//  -3  the port appears, but not in a listening socket
int tcp_port_listening(int port);

// Process ids whose executable name (basename of argv[0], or the kernel's
// command name) equals `name`.
std::vector<pid_t> processes_named(const std::string& name);

// Sends `signal` to every process named `name`; returns how many were sent.
int signal_processes_named(const std::string& name, int signal);

// A started child process. Pipe ends are -1 when not requested. The caller
// owns the descriptors and must reap the child (waitpid or wait_child).
struct ChildProcess {
  pid_t pid = -1;
  int stdin_fd = -1;            // write end of the child's standard input
  int stdout_fd = -1;           // read end of the child's standard output
  std::vector<int> output_fds;  // read ends of ChildOptions::output_fds, in order
};

// How a child starts.
struct ChildOptions {
  bool pipe_stdin = false;   // its standard input a pipe from this process
  bool pipe_stdout = false;  // its standard output a pipe to this process
  // Further descriptors of the child (each above 2, distinct) that are the
  // write ends of pipes to this process.
  std::vector<int> output_fds;
  // Its environment as "NAME=value" entries; nullopt: child_environment().
  std::optional<std::vector<std::string>> environment;
};

// This process's environment without what no child may see: the service's
// access token (LUMENFOLD_ACCESS_TOKEN). Every child the helpers below
// start gets its environment through this filter.
std::vector<std::string> child_environment();

// Starts `argv[0]` (searched in PATH when it has no slash) with the argument
// vector as given; no shell is involved. Every descriptor this process holds
// stays closed in the child but the pipes asked for. Returns nullopt when it
// cannot be started. A child whose exec fails exits with status 127.
std::optional<ChildProcess> start_child_process(const std::vector<std::string>& argv, const ChildOptions& options);
std::optional<ChildProcess> start_child_process(const std::vector<std::string>& argv,
                                                bool pipe_stdin, bool pipe_stdout);

// Waits for the child; returns its exit status, 128 + signal when killed, -1
// on error.
int wait_child(pid_t pid);

// Runs a program to completion with an argument vector, optionally capturing
// its standard output; returns its exit status (as wait_child) or -1 when it
// cannot be started.
int run_program(const std::vector<std::string>& argv, std::string* captured_stdout = nullptr);

// Runs `command` through the system shell and captures at most 4,095 bytes
// of its standard output into `result` (a buffer of 4,096 bytes, always NUL
// terminated). A line that would overflow the buffer ends the reading (log
// "ExecuteCMD_C exceed the max buffer size!", standard output "exceed the max
// buffer size"). Returns -1 (log "popen cmd error!", standard output
// "popen <command> error") when the pipe cannot be opened, else 0.
// Only for the few places that really run a shell command line.
int ExecuteCMD_C(const char* command, char* result);

// Starts `argv[0]` (searched in PATH when it has no slash) with its standard
// output and standard error appended to `output_file` and its standard input
// read from /dev/null, in a session of its own so that terminal hang-ups and
// the service's process group signals do not reach it. No shell is
// involved. Returns the child's pid, or nullopt when it cannot be started;
// the caller must reap it (wait_child). With `pass_fd` >= 0 the child gets
// a copy of that descriptor as its descriptor `as_fd` (open across exec,
// unlike every descriptor the service opens): a lock held through it stays
// held while the child, or anything it starts, runs.
std::optional<pid_t> start_detached_process(const std::vector<std::string>& argv,
                                            const std::string& output_file, int pass_fd = -1, int as_fd = -1);

// Process ids whose executable file (/proc/<pid>/exe) is exactly `path` (an
// absolute path without symbolic links), also after that file was replaced.
std::vector<pid_t> processes_with_executable(const std::string& path);

// True while the process exists and has not exited (a zombie waiting to be
// reaped counts as exited).
bool process_running(pid_t pid);

// Sends SIGKILL to `pid` and waits, at most `limit`, until the process has
// exited (so that what it held, a port say, is free again). The wait is on
// the process's pidfd, opened before the signal so that it names this very
// process; on a kernel without pidfds it looks every 20 ms. Reaping a child
// stays with whoever waits for it.
void kill_and_wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// Sets the nice value (scheduling priority, -20 to 19) of the calling thread
// alone; the process's other threads keep theirs, and threads the caller
// starts afterwards inherit it. False when the system refuses (raising the
// priority needs privileges).
bool set_current_thread_nice(int nice_value);

// The nice value of the calling thread, or nullopt when it cannot be read.
std::optional<int> current_thread_nice();

// Names the calling thread (the first 15 bytes of `name`) for process
// listings, profilers and /proc/<pid>/task/<tid>/comm; threads it starts
// afterwards begin with the same name.
void name_current_thread(const std::string& name);
