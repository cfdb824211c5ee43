#!/usr/bin/env python3
"""8 clients searching for 10 s while a documents job indexes a generated
library, against the same 8 clients on the finished index (the peer, timed in
the same run): errors and p50/p99 latency of "search".

usage: bench/app/search_while_indexing.py <lumenfold-agent> [items] [words]
Talks to 127.0.0.1 only; everything lives in a temporary directory.
"""
import http.client, json, os, shutil, socket, subprocess, sys, tempfile, threading, time


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def call(conn, method, params):
    conn.request("POST", "/rpc", json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}),
                 {"Content-Type": "application/json"})
    r = conn.getresponse(); body = r.read()
    if r.status != 200: raise RuntimeError(r.status)
    answer = json.loads(body)
    if "result" not in answer: raise RuntimeError(answer)
    return answer["result"]


def clients(port, seconds, count=8):
    lat, errors = [], [0]
    lock = threading.Lock()
    def run(n):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        end = time.time() + seconds; i = 0
        while time.time() < end:
            t = time.perf_counter()
            try:
                call(conn, "search", {"source": "zotero", "targets": ["x"], "query": f"survivor{(n * 13 + i) % 97} page"})
                with lock: lat.append((time.perf_counter() - t) * 1000)
            except Exception:
                with lock: errors[0] += 1
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            i += 1
    threads = [threading.Thread(target=run, args=(n,)) for n in range(count)]
    for t in threads: t.start()
    for t in threads: t.join()
    lat.sort()
    return len(lat), errors[0], lat[len(lat) // 2], lat[int(len(lat) * 0.99)]


def main():
    exe = sys.argv[1]
    items = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    words = int(sys.argv[3]) if len(sys.argv) > 3 else 1500
    work = tempfile.mkdtemp(prefix="search-load-")
    data = os.path.join(work, "Zotero")
    for i in range(items):
        d = os.path.join(data, "storage", f"K{i:07d}"); os.makedirs(d)
        with open(os.path.join(d, ".zotero-ft-cache"), "w") as f:
            f.write(f"Item {i}\n" + " ".join(f"survivor{i % 97} word{j} page text" for j in range(words)))
    port = free_port()
    proc = subprocess.Popen([exe, "--port", str(port)], env=dict(os.environ, QUIREWISE_ROOT_DIR=work + "/root"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    conn = None
    for _ in range(200):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30); call(conn, "health", {}); break
        except Exception:
            time.sleep(0.05)
    conn.request("POST", "/init", json.dumps({"zotero_data_dir": data}), {"Content-Type": "application/json"})
    conn.getresponse().read()
    time.sleep(1)
    n, e, p50, p99 = clients(port, 10)
    # Idle connections are closed after 5 s: open a new one.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    during = call(conn, "indexStatus", {"source": "zotero"})
    print(f"while indexing ({during['status']} at the end, {during['docs']} items): {n} searches, {e} errors, p50 {p50:.2f} ms, p99 {p99:.2f} ms")
    while call(conn, "indexStatus", {"source": "zotero"})["status"] != "ready": time.sleep(0.2)
    n2, e2, q50, q99 = clients(port, 10)
    print(f"finished index ({items} items): {n2} searches, {e2} errors, p50 {q50:.2f} ms, p99 {q99:.2f} ms")
    print(f"ratio while indexing / finished: p50 {p50 / q50:.2f}, p99 {p99 / q99:.2f}")
    proc.terminate(); proc.wait(); shutil.rmtree(work)


if __name__ == "__main__":
    main()
