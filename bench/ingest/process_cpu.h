// CPU time of the service's threads and child processes, read from /proc,
// for the ingestion drivers: by thread name, of its reaped children (the
// PDF workers), of its embedding server, and the wait for page embedding to
// catch up after indexing.
//
// Header only; no state.
#pragma once

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/ingest/bench_service.h"

// The fields after the command name of /proc/<pid>[/task/<tid>]/stat
// (field 3, the state, first); empty when the file cannot be read.
inline std::vector<std::string> stat_fields(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

inline double ticks_to_seconds(long ticks) { return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// CPU ticks of every thread of a process seen so far, by thread id; a thread
// that has ended keeps its last sample.
struct ThreadSamples {
  std::map<std::string, std::pair<std::string, long>> by_tid;  // tid -> name, ticks
};

inline void sample_threads(pid_t pid, ThreadSamples& samples) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    const std::vector<std::string> fields = stat_fields(it->path().string() + "/stat");
    if (fields.size() < 13) continue;
    std::ifstream comm(it->path().string() + "/comm");
    std::string name;
    std::getline(comm, name);
    samples.by_tid[it->path().filename().string()] = {name, std::stol(fields[11]) + std::stol(fields[12])};
  }
}

// CPU ticks of the process's reaped children (its PDF workers).
inline long reaped_children_ticks(pid_t pid) {
  const std::vector<std::string> fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
  return fields.size() < 15 ? 0 : std::stol(fields[13]) + std::stol(fields[14]);
}

// CPU ticks of the live children of `pid` named `name` (the embedding server).
inline long children_ticks(pid_t pid, const std::string& name) {
  long ticks = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.empty() || !std::isdigit(static_cast<unsigned char>(entry[0]))) continue;
    std::ifstream comm(it->path().string() + "/comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name != name) continue;
    const std::vector<std::string> fields = stat_fields(it->path().string() + "/stat");
    if (fields.size() >= 13 && std::stol(fields[1]) == pid) ticks += std::stol(fields[11]) + std::stol(fields[12]);
  }
  return ticks;
}

// CPU ticks of the page embedding (its thread, the training threads it
// starts, which carry its name) and of the embedding server.
inline long vector_work_ticks(pid_t service) {
  ThreadSamples samples;
  sample_threads(service, samples);
  long ticks = children_ticks(service, "embedding-serve");
  for (const auto& entry : samples.by_tid) {
    if (entry.second.first == "lf-embedding") ticks += entry.second.second;
  }
  return ticks;
}

// Page embedding runs behind indexing and catches up afterwards: waits
// until its CPU time (with the embedding server's) has stood still for 3 s,
// at most `max_seconds`. Returns the seconds until it last moved and the
// ticks it took meanwhile.
struct EmbeddingCatchUp {
  double seconds = 0;
  long ticks = 0;
};

inline EmbeddingCatchUp wait_for_page_embedding(pid_t service, double max_seconds = 600) {
  const auto start = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  const long first = vector_work_ticks(service);
  long last = first;
  double moved = 0;
  while (child_running(service) && since() < max_seconds && since() - moved < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const long now = vector_work_ticks(service);
    if (now != last) {
      last = now;
      moved = since();
    }
  }
  return {moved, last - first};
}
