#!/usr/bin/env python3
"""Crash trials for "/add": kill -9 the service while clients add pages,
restart it on the same root and count the acknowledged pages that are not
stored.

usage: bench/app/crash_trials_add.py <lumenfold-agent> [trials=10] [clients=4] [pages per batch=50] [latest kill s=5]

Per trial: a fresh root and ports; the service started; `clients` threads
each send batches of pages (about 1.2 KB of text each) to one of three keys
as fast as answers come back, recording the pages of every batch answered
200; kill -9 after a random delay between 0.5 s and the latest kill time;
restart; wait until the tables' page counts ("Total" of "/search") stop
growing. Every page id is used once, so a table's count is the number of
distinct pages stored. Also prints the "/add" answer times (all trials) and,
as a reference from the same runs, "/ping" answer times. Talks to 127.0.0.1
only."""
import json, os, random, shutil, signal, socket, subprocess, sys, tempfile, threading, time, urllib.request

KEYS = ["trial-a", "trial-b", "trial-c"]


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def post(port, path, body, timeout=30):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", json.dumps(body).encode(),
                                 {"Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(req, timeout=timeout))


def start(exe, root, port, embedding_port):
    env = dict(os.environ, QUIREWISE_ROOT_DIR=root, LUMENFOLD_EMBEDDING_PORT=str(embedding_port))
    proc = subprocess.Popen([exe, "--port", str(port)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        try:
            post(port, "/ping", {}); return proc
        except Exception:
            time.sleep(0.05)
    return proc


def totals(port):
    out = {}
    for key in KEYS:
        try:
            answer = post(port, "/search", {"key": key, "query": "page"})
            out[key] = answer.get("Total", 0) if answer.get("Code") == 200 else 0
        except Exception:
            out[key] = -1
    return out


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def main():
    exe = sys.argv[1]
    trials = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    per_batch = int(sys.argv[4]) if len(sys.argv) > 4 else 50
    latest = float(sys.argv[5]) if len(sys.argv) > 5 else 5
    rng = random.Random(26)
    add_ms, ping_ms = [], []
    summary = {"trials": 0, "acknowledged": 0, "stored": 0, "lost": 0, "batches_in_journal_at_kill": 0}
    for trial in range(trials):
        root = tempfile.mkdtemp(prefix="add-crash-")
        port, embedding_port = free_port(), free_port()
        proc = start(exe, root, port, embedding_port)
        acked = {key: 0 for key in KEYS}
        lock = threading.Lock()
        stop = threading.Event()
        next_id = [trial * 10_000_000]

        def client(c):
            while not stop.is_set():
                key = KEYS[rng.randrange(len(KEYS))]
                with lock:
                    first = next_id[0]; next_id[0] += per_batch
                files = [{"pageContent": f"trial {trial} page {first + i} " + "lorem ipsum dolor " * 70,
                          "metadata": {"id": first + i, "page_no": i + 1, "source": "trial.pdf"}}
                         for i in range(per_batch)]
                t = time.perf_counter()
                try:
                    answer = post(port, "/add", {"key": key, "files": files})
                except Exception:
                    return  # the kill
                elapsed = (time.perf_counter() - t) * 1000
                if answer.get("Code") == 200:
                    with lock:
                        acked[key] += per_batch; add_ms.append(elapsed)

        def pinger():
            while not stop.is_set():
                t = time.perf_counter()
                try:
                    post(port, "/ping", {}, timeout=5); ping_ms.append((time.perf_counter() - t) * 1000)
                except Exception:
                    return
                time.sleep(0.05)

        threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)] + [threading.Thread(target=pinger)]
        for t in threads: t.start()
        time.sleep(rng.uniform(0.5, latest))
        proc.send_signal(signal.SIGKILL); proc.wait()
        stop.set()
        for t in threads: t.join()
        journal = os.path.join(root, "add-journal")
        in_journal = len([n for n in os.listdir(journal) if n.endswith(".json")]) if os.path.isdir(journal) else 0
        proc = start(exe, root, port, embedding_port)
        last, steady_since = None, time.time()
        deadline = time.time() + 120
        while time.time() < deadline:
            now = totals(port)
            if now != last: last, steady_since = now, time.time()
            if all(now[k] >= acked[k] for k in KEYS) or time.time() - steady_since > 10: break
            time.sleep(0.25)
        proc.send_signal(signal.SIGTERM)
        try: proc.wait(20)
        except subprocess.TimeoutExpired: proc.kill()
        acknowledged = sum(acked.values())
        lost = sum(max(0, acked[k] - last[k]) for k in KEYS)
        summary["trials"] += 1; summary["acknowledged"] += acknowledged
        summary["stored"] += sum(last.values()); summary["lost"] += lost
        summary["batches_in_journal_at_kill"] += in_journal
        print(json.dumps({"trial": trial, "acknowledged": acknowledged, "stored": last, "lost": lost,
                          "batches_in_journal_at_kill": in_journal}), flush=True)
        shutil.rmtree(root, ignore_errors=True)
    summary.update({"add_answer_p50_ms": round(pct(add_ms, 0.5), 2), "add_answer_p99_ms": round(pct(add_ms, 0.99), 2),
                    "ping_p50_ms": round(pct(ping_ms, 0.5), 2), "ping_p99_ms": round(pct(ping_ms, 0.99), 2),
                    "adds_timed": len(add_ms), "pages_per_batch": per_batch})
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
