// Fake programs of our own that stand in for the download program and the
// local LLM server: shell scripts that take the same arguments, leave the
// same files and markers, and (the server) answer chat requests on the
// configured port. They record what they were asked in files under the root.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

// Records "<arguments> HF_ENDPOINT=<value>" in <root>/fake-download.log.
// "llm-server": copies $FAKE_LLM_PACKAGE to the package archive path.
// "lumenfold": writes the model file, waits $FAKE_DOWNLOAD_SECONDS, then
// writes the marker (or, with FAKE_DOWNLOAD_FAIL=1, stops before it); with
// FAKE_DOWNLOAD_DETACH=1 the waiting and the marker are left to a process
// of its own and the program exits at once.
inline const char* kFakeDownloadProgram = R"FAKE(#!/bin/sh
dl=$(dirname "$0"); bin=$(dirname "$dl"); models=$(dirname "$bin"); root=$(dirname "$models")
shift 2
echo "$* HF_ENDPOINT=${HF_ENDPOINT:-}" >> "$root/fake-download.log"
case "$3" in
  llm-server) cp "$FAKE_LLM_PACKAGE" "$bin/llm-server-deploy-package.zip" ;;
  lumenfold)
    mkdir -p "$models/$1"
    printf 'GGUF fake model' > "$models/$1/$2"
    fetch() {
      sleep "${FAKE_DOWNLOAD_SECONDS:-0}"
      [ "${FAKE_DOWNLOAD_FAIL:-0}" = 1 ] && exit 1
      touch "$models/$1/$2.download.success"
    }
    if [ "${FAKE_DOWNLOAD_DETACH:-0}" = 1 ]; then (fetch "$1" "$2") > /dev/null 2>&1 & else fetch "$1" "$2"; fi ;;
esac
exit 0
)FAKE";

// Writes its pid to <root>/fake-server.pid and its arguments to
// <root>/fake-server.args, then answers POST /v1/chat/completions on
// 127.0.0.1 and the "--port" given (8080 without one).
inline const char* kFakeLlmServer = R"FAKE(#!/bin/sh
root=$(dirname "$(dirname "$(dirname "$(dirname "$0")")")")
echo $$ > "$root/fake-server.pid"
echo "$*" > "$root/fake-server.args"
exec /usr/bin/python3 -c '
import sys, json, http.server
args = sys.argv[1:]
port = int(args[args.index("--port") + 1]) if "--port" in args else 8080
class Chat(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        text = "fake answer to " + body["messages"][-1]["content"]
        data = json.dumps({"choices": [{"message": {"role": "assistant", "content": text}}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", port), Chat).serve_forever()
' "$@"
)FAKE";

inline std::string base64_encode(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
    if (out.size() % 77 == 76) out += '\n';  // wrapped lines, as the base64 tool writes them
  }
  if (i + 1 == bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

inline void write_program(const std::string& path, const std::string& text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// Polls `condition` every 20 ms for at most `timeout_ms`.
inline bool eventually(const std::function<bool()>& condition, int timeout_ms = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}
