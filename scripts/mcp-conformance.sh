#!/usr/bin/env bash
# Runs the MCP conformance suite (npm package @modelcontextprotocol/conformance,
# installed with npm into a temporary folder) against both transports of the
# service: Streamable HTTP (POST /mcp of a service started here on a free
# port with an empty temporary root) and stdio (`lumenfold-agent --mcp`,
# reached through scripts/mcp-stdio-relay.mjs, since the suite speaks HTTP
# only).
#
# usage: scripts/mcp-conformance.sh [path/to/lumenfold-agent]   (default build/lumenfold-agent)
# MCP_CONFORMANCE_VERSION picks the suite's version (default 0.1.13, the
# newest that runs on Debian 12's node 20: later ones need node 22).
#
# Every scenario is run; those that apply to this server must pass (exit
# status 1 otherwise). The others test tools, resources, prompts or client
# features this server does not offer (see the README); their results are
# printed for the record.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
agent="$(realpath "${1:-$here/../build/lumenfold-agent}")"
version="${MCP_CONFORMANCE_VERSION:-0.1.13}"
for tool in node npm curl; do
  command -v "$tool" >/dev/null || { echo "mcp-conformance: $tool is missing (apt-get install nodejs npm curl)" >&2; exit 2; }
done
[ -x "$agent" ] || { echo "mcp-conformance: no executable at $agent (build it: cmake --build build --target lumenfold-agent)" >&2; exit 2; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== installing @modelcontextprotocol/conformance@$version into $work"
(cd "$work" && npm init -y >/dev/null && npm install --no-audit --no-fund --loglevel=error \
  "@modelcontextprotocol/conformance@$version" >/dev/null)
suite="$work/node_modules/.bin/conformance"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # url
  for _ in $(seq 100); do
    curl -s -o /dev/null -X POST "$1" -H 'Content-Type: application/json' \
      -d '{"jsonrpc":"2.0","id":0,"method":"ping"}' && return 0
    sleep 0.1
  done
  echo "mcp-conformance: nothing answers at $1" >&2
  return 1
}

port="$(free_port)"
mkdir -p "$work/root"
QUIREWISE_ROOT_DIR="$work/root" "$agent" --port "$port" >"$work/service.out" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$port/mcp"

relay_port="$(free_port)"
node "$here/mcp-stdio-relay.mjs" "$relay_port" "$agent" --mcp --port "$port" 2>"$work/relay.err" &
pids+=($!)
wait_for "http://127.0.0.1:$relay_port/mcp"

# Scenarios that apply to this server: its lifecycle, ping, logging level and
# tool listing on both transports; the HTTP behaviour (concurrent POSTs,
# event streams, Host/Origin checks) on the HTTP transport only (stdio has no
# sessions, streams, Host or Origin: there the relay would be tested).
applies=(server-initialize ping logging-set-level tools-list)
http_only=(server-sse-multiple-streams server-sse-polling dns-rebinding-protection)
scenarios="$("$suite" list 2>/dev/null | sed -n '/^Server scenarios/,/^$/p' | sed -n 's/^  - //p')"

failed=0
run() {  # transport url
  local transport="$1" url="$2"
  echo
  echo "== $transport: $url"
  printf '%-32s %-8s %s\n' scenario result checks
  for scenario in $scenarios; do
    local must=no
    [[ " ${applies[*]} " == *" $scenario "* ]] && must=yes
    if [[ " ${http_only[*]} " == *" $scenario "* ]]; then
      [ "$transport" = http ] && must=yes || continue
    fi
    local out="$work/out/$transport/$scenario"
    mkdir -p "$out"
    timeout 120 "$suite" server --url "$url" --scenario "$scenario" -o "$out" >"$out/log.txt" 2>&1 || true
    # checks.json: one object per check with a status SUCCESS, FAILURE,
    # WARNING or INFO.
    local counts
    counts="$(python3 - "$out" <<'PY'
import glob, json, sys
checks = []
for path in glob.glob(sys.argv[1] + "/*/checks.json"):
    checks += json.load(open(path))
count = lambda s: sum(1 for c in checks if c.get("status") == s)
ok = glob.glob(sys.argv[1] + "/*/checks.json") and count("FAILURE") == 0
print(("pass" if ok else "fail") + f" {count('SUCCESS')} passed, {count('FAILURE')} failed, {count('WARNING')} warnings")
PY
)"
    local result="${counts%% *}"
    counts="${counts#* }"
    if [ "$must" = yes ]; then
      printf '%-32s %-8s %s\n' "$scenario" "$result" "$counts"
      [ "$result" = pass ] || failed=1
    else
      printf '%-32s %-8s %s\n' "$scenario" "n/a" "$counts (does not apply)"
    fi
  done
}
run http "http://localhost:$port/mcp"
run stdio "http://localhost:$relay_port/mcp"

echo
if [ "$failed" = 0 ]; then
  echo "mcp-conformance: every applicable scenario passed on both transports"
else
  echo "mcp-conformance: an applicable scenario FAILED (service output: $work/service.out)" >&2
  cat "$work/relay.err" >&2 || true
fi
exit "$failed"
