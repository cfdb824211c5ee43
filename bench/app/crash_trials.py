#!/usr/bin/env python3
"""Crash trials: kill -9 the service at random moments during and after
indexing a generated library, restart it on the same root and check what
came back.

usage: bench/app/crash_trials.py <lumenfold-agent> [trials] [items] [words per item] [latest kill, s]

Per trial: a fresh root and port; POST /init; kill -9 after a random delay of
0 s and the latest kill time (default 15 s) while noting, every 0.25 s, how many items the service reported
("indexStatus" docs); restart; wait for "ready". Reports restarts that
answered, jobs resumed (status "building" right after a restart whose job had
not ended), items reported more than 10 s before the kill that are found
again, and duplicated pages (an item whose content is longer than its one
page). Talks to 127.0.0.1 only.
"""
import json, os, random, shutil, signal, socket, subprocess, sys, tempfile, time, urllib.request


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def rpc(port, method, params):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/rpc", body, {"Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(req, timeout=30))["result"]


def start(exe, root, port):
    env = dict(os.environ, QUIREWISE_ROOT_DIR=root)
    proc = subprocess.Popen([exe, "--port", str(port)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            rpc(port, "health", {}); return proc
        except Exception:
            time.sleep(0.05)
    return proc


WORDS = 200


def item_text(i):
    return f"Crash trial item {i}\n" + " ".join(f"survivor{i % 97} word{j} page text" for j in range(WORDS)) + "\n"


def main():
    exe = sys.argv[1]
    trials = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    items = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    global WORDS
    WORDS = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    latest = float(sys.argv[5]) if len(sys.argv) > 5 else 15
    work = tempfile.mkdtemp(prefix="crash-trials-")
    data = os.path.join(work, "Zotero")
    for i in range(items):
        d = os.path.join(data, "storage", f"K{i:07d}")
        os.makedirs(d)
        with open(os.path.join(d, ".zotero-ft-cache"), "w") as f:
            f.write(item_text(i))
    random.seed(16)
    totals = dict(restarts=0, answered=0, cut=0, resumed=0, old=0, old_found=0, duplicates=0, complete=0)
    for t in range(trials):
        root = os.path.join(work, f"root{t}")
        port = free_port()
        proc = start(exe, root, port)
        urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/init",
                               json.dumps({"zotero_data_dir": data}).encode(), {"Content-Type": "application/json"}))
        began = time.time(); delay = random.uniform(0, latest); seen = []  # (time, docs, status)
        while time.time() - began < delay:
            try:
                s = rpc(port, "indexStatus", {"source": "zotero"}); seen.append((time.time(), s["docs"], s["status"]))
            except Exception:
                pass
            time.sleep(0.25)
        killed_at = time.time()
        proc.send_signal(signal.SIGKILL); proc.wait()
        old = max([d for (ts, d, st) in seen if killed_at - ts > 10.5] or [0])
        job_ended = any(st == "ready" for (ts, d, st) in seen)
        # What reached disk: a copy of the root whose remembered data
        # directory leads nowhere, so nothing is re-indexed there.
        copy = root + "-copy"
        shutil.copytree(root, copy)
        with open(os.path.join(copy, "zotero-data-dir"), "w") as f:
            f.write(os.path.join(work, "nowhere"))
        cport = free_port()
        cproc = start(exe, copy, cport)
        for _ in range(600):
            cs = rpc(cport, "indexStatus", {"source": "zotero"})
            if cs["status"] != "building": break
            time.sleep(0.1)
        persisted = cs["docs"]
        cproc.send_signal(signal.SIGTERM); cproc.wait()
        port = free_port()
        proc = start(exe, root, port)
        totals["restarts"] += 1
        try:
            first = rpc(port, "indexStatus", {"source": "zotero"}); totals["answered"] += 1
        except Exception:
            proc.kill(); continue
        after_restart_docs = persisted
        if not job_ended:
            totals["cut"] += 1
            totals["resumed"] += first["status"] == "building"
        totals["old"] += old
        totals["old_found"] += min(old, after_restart_docs)
        for _ in range(1200):
            s = rpc(port, "indexStatus", {"source": "zotero"})
            if s["status"] == "ready": break
            time.sleep(0.1)
        totals["complete"] += s["docs"] == items
        for i in random.sample(range(items), 50):
            c = rpc(port, "getContent", {"source": "zotero", "id": f"K{i:07d}"})
            totals["duplicates"] += c["totalLength"] != len(item_text(i))
        proc.send_signal(signal.SIGTERM); proc.wait()
        print(f"trial {t}: kill at {delay:.1f}s, job ended before kill {job_ended}, items reported >10 s before kill {old}, "
              f"on disk {after_restart_docs}, first status after restart {first['status']}, final {s['docs']}", flush=True)
    print(json.dumps(totals))
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
