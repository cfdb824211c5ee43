#!/usr/bin/env bash
# HTTP throughput of the service against a bare cpp-httplib endpoint, with
# wrk: POST /ping and a JSON-RPC "health" call, 10 s each at 2 and 8
# connections (2 wrk threads). Usage: bench/app/run_http_bench.sh [build-dir]
set -euo pipefail
build=${1:-build}
duration=${DURATION:-10s}
root=$(mktemp -d)
script=$(mktemp --suffix=.lua)
trap 'kill $agent $bare 2>/dev/null || true; rm -rf "$root" "$script"' EXIT

"$build/bench/app/bare_http_bench" 9191 & bare=$!
QUIREWISE_ROOT_DIR=$root "$build/lumenfold-agent" --port 9192 & agent=$!
sleep 1

cat > "$script" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("BODY") or ""
done = function(summary, latency, requests)
  io.write(string.format("RESULT req/s=%.0f p50=%.3fms p99=%.3fms errors=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, summary.errors.status + summary.errors.connect + summary.errors.read))
end
LUA

run() {  # name url body connections
  local out
  out=$(BODY="$3" wrk -t2 -c"$4" -d"$duration" -s "$script" "$2" | grep RESULT)
  printf '| %s | %s | %s |\n' "$1" "$4" "${out#RESULT }"
}
echo "| endpoint | connections | result |"
echo "|---|---|---|"
for c in 2 8; do
  run "bare cpp-httplib POST /ping" http://127.0.0.1:9191/ping "{}" $c
  run "service POST /ping" http://127.0.0.1:9192/ping "{}" $c
  run "service POST /rpc health" http://127.0.0.1:9192/rpc '{"jsonrpc":"2.0","id":1,"method":"health"}' $c
done
