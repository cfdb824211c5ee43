// The local LLM server: GPU detection, the server's command line for each
// catalogue model, and starting, stopping and checking the one server
// process the service runs (an OpenAI-compatible chat server on the
// loopback port `local_llm_port()`, 8080 by default).
//
// The service keeps the process id of the server it started; stopping ends
// that process, and any process whose executable is exactly our server
// program (one left from an earlier run), never processes matched by name.
// Only one server runs at a time: every start first stops the previous one.
//
// Thread safety: every function may be called from any thread; the GPU list,
// the server's process id and the current selection are guarded (they are
// members of ModelsState, models/models_state.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct GpuInfo {
  int32_t index = 0;  // position in the detection output; 0 for unified memory
  uint64_t memory_bytes = 0;
  uint64_t usable_bytes = 0;  // same as memory_bytes
};

// True when a's usable_bytes is greater than b's (largest pool first).
bool compare(const GpuInfo& a, const GpuInfo& b);

// Appends the detected memory pools (platform layer) to the process-wide
// list and sorts it with `compare`. Called once by init_local_llm.
void set_gpu_info();
std::vector<GpuInfo> gpus_of_this_device();
// Replaces the list (sorted with `compare`); for tests and set_gpu_info.
void set_gpus_of_this_device(std::vector<GpuInfo> gpus);

// The server's argument vector for a catalogue model: executable, "-m",
// the model file, then the server options of the model's catalogue row
// (local_model_server_flags), "-ngl 99 -mg <index>" when the row allows GPU
// offload and 0.9 x the first pool's usable bytes exceed the entry's
// file_size, then "-rea off", and "--port N" only when the port is not 8080.
// Empty for a key that is not in the catalogue.
std::vector<std::string> llm_server_arguments(const std::string& key, const std::vector<GpuInfo>& gpus, int port);
// The argument vector as one line, arguments separated by a blank (for logs
// and tests).
std::string join_command_line(const std::vector<std::string>& argv);

// Why this machine cannot run the model: its file is larger than both the
// installed memory and the largest GPU pool ("Not enough memory for <key>:
// ..."). Empty when it fits, when the memory is unknown, or for an unknown
// key.
std::string memory_shortfall(const std::string& key, std::optional<uint64_t> memory_bytes,
                             const std::vector<GpuInfo>& gpus);

// Runs the server for a downloaded catalogue model and returns when it
// exits: 0, or -1 when the key is unknown, the model is not completely
// downloaded (a partial model is never started) or the program cannot be
// started ("start llm failed" in the log). Output goes to
// <root>/local-llm-server.out. Blocks the calling worker for the server's
// lifetime.
int start_llm_server(const std::string& key);
// Ends the server we started (and any process of our server program): 0.
int stop_llm_server();
// 0 = a socket on the server's port is listening; -1 = the socket tables
// cannot be read ("check llm server cmd error!" on standard error); -2 = the
// port appears nowhere; -3 = the port appears but is not listening.
int check_llm_server();
// Whether a server process of ours is running.
bool llm_server_running();

// The provider and model last selected with "/selectModel".
struct ModelSelection {
  std::string cur_publisher;
  std::string cur_model;
};
std::string cur_publisher();
std::string cur_model();
void set_current_selection(const std::string& publisher, const std::string& model);
