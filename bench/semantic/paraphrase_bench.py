#!/usr/bin/env python3
"""Paraphrase benchmark of "/searchContext" on real papers, against the
service's own BM25 (JSON-RPC "search") in the same run.

    paraphrase_bench.py [--build build] [--work /tmp/paraphrase_bench]
                        [--folds 5] [--clients 8] [--latency-requests 400]
                        [--pages-dir DIR] [--keep]

1. The papers of paraphrase_papers.tsv come from their Debian packages
   (`apt-get download`, unpacked with dpkg-deb into the work folder; nothing
   is installed) and are laid out as a Zotero storage folder, one item each.
2. The real service (build/lumenfold-agent) starts on free loopback ports
   with a fresh root; "/init" indexes the library; the bench waits until
   "indexStatus" is "ready" and every page has its vectors.
3. Every question of paraphrase_questions.tsv goes to JSON-RPC "search"
   (k 10) and to "/searchContext" (topn 10) once per fusion setting of the
   grid (the request's "fusion" object). A paper is found when it is among
   the answer's papers; the right page when the target page is among the
   answer's pages; MRR@10 over the papers' ranks.
4. Weights are chosen by cross-validation: questions (paraphrase and keyword
   control of one page together) are cut into folds; for each fold the
   setting that finds most paraphrased papers (then right pages) on the
   other folds, among those whose keyword MRR@10 there stays within 0.005 of
   BM25's, answers the held-out fold. The figures are the held-out answers.
5. Latency: `--clients` threads send "/searchContext" (default fusion)
   back to back, then JSON-RPC "search", over the questions.
6. Memory: the resident size of the service and of its embedding server.

--pages-dir writes each paper's pdftotext pages (<name>.txt) for
check_paraphrases.py.
"""
import argparse
import concurrent.futures
import http.client
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tarfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_tsv(path, columns):
    rows = []
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if line and not line.startswith("#"):
            rows.append(dict(zip(columns, line.split("\t"))))
    return rows


def item_key(n):
    digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    key = "PB"
    while len(key) < 8:
        key += digits[n % 36]
        n //= 36
    return key


def fetch_papers(papers, work):
    debs = os.path.join(work, "debs")
    unpacked = os.path.join(work, "unpacked")
    os.makedirs(debs, exist_ok=True)
    packages = sorted({p["package"] for p in papers})
    missing = [p for p in packages if not any(f.startswith(p + "_") for f in os.listdir(debs))]
    if missing:
        subprocess.run(["apt-get", "download", *missing], cwd=debs, check=True, stdout=subprocess.DEVNULL)
    for deb in os.listdir(debs):
        package = deb.split("_")[0]
        wanted = {"./" + p["path"] for p in papers if p["package"] == package}
        if not wanted:
            continue
        tar_stream = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", os.path.join(debs, deb)], stdout=subprocess.PIPE)
        with tarfile.open(fileobj=tar_stream.stdout, mode="r|") as archive:
            for member in archive:
                if member.name in wanted:
                    archive.extract(member, unpacked)
        tar_stream.wait()
    storage = os.path.join(work, "Zotero", "storage")
    shutil.rmtree(os.path.join(work, "Zotero"), ignore_errors=True)
    keys = {}
    for n, paper in enumerate(papers):
        key = item_key(n)
        os.makedirs(os.path.join(storage, key))
        shutil.copy(os.path.join(unpacked, paper["path"]), os.path.join(storage, key, paper["name"] + ".pdf"))
        keys[paper["name"]] = key
    return keys


class Service:
    def __init__(self, build, work):
        self.port = free_port()
        self.root = os.path.join(work, "root")
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        env = dict(os.environ, HOME=work, QUIREWISE_ROOT_DIR=self.root,
                   LUMENFOLD_EMBEDDING_PORT=str(free_port()))
        self.log = open(os.path.join(work, "service.out"), "w")
        self.process = subprocess.Popen([os.path.join(build, "lumenfold-agent"), "--port", str(self.port)],
                                        env=env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                self.call("GET", "/ping")
                return
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("service did not start")

    def call(self, method, path, body=None, connection=None):
        conn = connection or http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        conn.request(method, path, json.dumps(body) if body is not None else None,
                     {"Content-Type": "application/json"})
        answer = conn.getresponse().read()
        if connection is None:
            conn.close()
        return json.loads(answer) if answer else None

    def rpc(self, method, params, connection=None):
        answer = self.call("POST", "/rpc", {"jsonrpc": "2.0", "id": 1, "method": method, "params": params},
                           connection)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer["result"]

    def rss_mib(self):
        def rss(pid):
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
            return 0.0
        server = 0.0
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    if open(f"/proc/{pid}/stat").read().split()[3] == str(self.process.pid) and \
                            "embedding-server" in open(f"/proc/{pid}/cmdline").read():
                        server = rss(pid)
                except OSError:
                    pass
        return rss(self.process.pid), server

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()


def context_ranking(answer):
    """Papers (keys) in answer order, and the (key, page number) pairs shown."""
    papers, pages = [], set()
    for group in answer.get("Context") or []:
        key = group.get("Key")
        if key not in papers:
            papers.append(key)
        for page in group.get("Pages", []):
            pages.add((key, page.get("PageNo")))
    return papers, pages


def measure(rows):
    """rows: list of (rank or None, right page or None) -> found, right, mrr."""
    found = sum(1 for rank, _ in rows if rank is not None and rank <= 10)
    right = sum(1 for _, page in rows if page)
    mrr = sum(1.0 / rank for rank, _ in rows if rank is not None and rank <= 10) / max(1, len(rows))
    return found, right, mrr


def settings_grid():
    grid = [{"method": "full_text"}]
    weights = [0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8]
    grid += [{"method": "sum", "weight": w} for w in weights]
    grid += [{"method": "rrf", "weight": w} for w in weights]
    grid += [{"method": "paper", "weight": w, "page_weight": u, "second_pages": n}
             for w in weights[:5] for u in (0.5, 0.7, 0.9) for n in (0, 2)]
    return grid


def name_of(setting):
    parts = [setting["method"]] + [f"{k}={setting[k]}" for k in ("weight", "page_weight", "second_pages")
                                   if k in setting]
    return " ".join(parts)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--work", default="/tmp/paraphrase_bench")
    parser.add_argument("--folds", type=int, default=5)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--latency-requests", type=int, default=400)
    parser.add_argument("--pages-dir")
    parser.add_argument("--keep", action="store_true", help="leave the service's root in the work folder")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.makedirs(args.work, exist_ok=True)

    papers = read_tsv(os.path.join(HERE, "paraphrase_papers.tsv"), ["name", "package", "path"])
    questions = read_tsv(os.path.join(HERE, "paraphrase_questions.tsv"), ["kind", "paper", "page", "text"])
    started = time.time()
    keys = fetch_papers(papers, args.work)
    if args.pages_dir:
        os.makedirs(args.pages_dir, exist_ok=True)
        for paper in papers:
            pdf = os.path.join(args.work, "Zotero", "storage", keys[paper["name"]], paper["name"] + ".pdf")
            subprocess.run(["pdftotext", pdf, os.path.join(args.pages_dir, paper["name"] + ".txt")], check=True)
    print(f"{len(papers)} papers from {len({p['package'] for p in papers})} Debian packages "
          f"({time.time() - started:.0f} s)", flush=True)

    service = Service(build, args.work)
    try:
        service.call("POST", "/init", {"zotero_data_dir": os.path.join(args.work, "Zotero")})
        init_at = time.time()
        while True:
            status = service.rpc("indexStatus", {"source": "zotero"})
            if status["status"] == "ready":
                break
            time.sleep(1)
        ready_at = time.time()
        pages = status["docs"]
        print(f"indexed: {pages} items, 'ready' after {ready_at - init_at:.0f} s", flush=True)
        while True:
            vectors = service.rpc("indexStatus", {"source": "zotero"}).get("vectors", {})
            if vectors and vectors["status"] == "ready" and vectors["embedded"] >= vectors["pages"] > 0:
                break
            time.sleep(2)
        embedded_at = time.time()
        print(f"embedded: {vectors['embedded']} pages with model {vectors['model']}, "
              f"{embedded_at - ready_at:.0f} s after 'ready' "
              f"({vectors['embedded'] / max(1e-9, embedded_at - ready_at):.1f} pages/s)", flush=True)
        rss = service.rss_mib()
        print(f"resident: service {rss[0]:.0f} MiB, embedding server {rss[1]:.0f} MiB", flush=True)

        # Rankings of every question under every setting.
        grid = settings_grid()
        bm25 = []
        results = {name_of(s): [] for s in grid}
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=120)
        for q in questions:
            key = keys[q["paper"]]
            found = service.rpc("search", {"source": "zotero", "targets": ["items"], "query": q["text"], "k": 10},
                                conn)
            ids = [r["id"] for r in found["results"]]
            bm25.append((ids.index(key) + 1 if key in ids else None, None))
            for setting in grid:
                answer = service.call("POST", "/searchContext",
                                      {"query": q["text"], "topn": 10, "fusion": setting}, conn)
                order, shown = context_ranking(answer)
                rank = order.index(key) + 1 if key in order else None
                results[name_of(setting)].append((rank, (key, int(q["page"])) in shown))
        conn.close()

        para = [i for i, q in enumerate(questions) if q["kind"] == "paraphrase"]
        keyw = [i for i, q in enumerate(questions) if q["kind"] == "keyword"]

        def pick(rows, idx):
            return [rows[i] for i in idx]

        bm25_para = measure(pick(bm25, para))
        bm25_kw = measure(pick(bm25, keyw))
        print(f"\n{len(para)} paraphrased questions, {len(keyw)} keyword controls")
        print(f"| method | paraphrased: papers found | paraphrased: right page | keywords: papers found | keywords: MRR@10 |")
        print(f"|---|---|---|---|---|")
        print(f"| JSON-RPC search (BM25) | {bm25_para[0]} | - | {bm25_kw[0]} | {bm25_kw[2]:.3f} |")
        for setting in grid:
            rows = results[name_of(setting)]
            p, k = measure(pick(rows, para)), measure(pick(rows, keyw))
            print(f"| /searchContext {name_of(setting)} | {p[0]} | {p[1]} | {k[0]} | {k[2]:.3f} |")

        # Cross-validation: the paraphrase and the keyword control of one
        # page stay in one fold; the cut into folds is drawn with several
        # seeds (67 questions make any one cut noisy).
        pages_of = {}
        for i, q in enumerate(questions):
            pages_of.setdefault((q["paper"], q["page"]), []).append(i)
        families = {
            "sum": [s for s in grid if s["method"] == "sum"],
            "rrf": [s for s in grid if s["method"] == "rrf"],
            "paper": [s for s in grid if s["method"] == "paper" and s["second_pages"] == 0],
            "paper, 2 second pages": [s for s in grid if s["method"] == "paper" and s["second_pages"] == 2],
        }

        def cross_validate(candidates, seed):
            groups = list(pages_of.values())
            random.Random(seed).shuffle(groups)
            folds = [groups[f::args.folds] for f in range(args.folds)]
            held_out = [None] * len(questions)
            picks = []
            for f in range(args.folds):
                test = [i for g in folds[f] for i in g]
                train = [i for g2 in range(args.folds) if g2 != f for g in folds[g2] for i in g]
                train_para = [i for i in train if questions[i]["kind"] == "paraphrase"]
                train_kw = [i for i in train if questions[i]["kind"] == "keyword"]
                floor = measure(pick(bm25, train_kw))[2] - 0.005
                best, best_key = None, None
                for s in candidates:
                    rows = results[name_of(s)]
                    kw = measure(pick(rows, train_kw))
                    p = measure(pick(rows, train_para))
                    score = (kw[2] >= floor, p[0] + p[1], p[0], kw[2])
                    if best_key is None or score > best_key:
                        best, best_key = s, score
                picks.append(name_of(best))
                for i in test:
                    held_out[i] = results[name_of(best)][i]
            return measure(pick(held_out, para)), measure(pick(held_out, keyw)), picks

        seeds = [25, 1, 2, 3, 4]
        print(f"\nCross-validated ({args.folds} folds, cuts drawn with {len(seeds)} seeds; each fold answered with "
              f"the setting chosen on the others; mean and range over the cuts):")
        print(f"| method | paraphrased: papers found | paraphrased: right page | keywords: MRR@10 | settings chosen |")
        print(f"|---|---|---|---|---|")
        print(f"| JSON-RPC search (BM25) | {bm25_para[0]}/{len(para)} | - | {bm25_kw[2]:.3f} | |")
        for family, candidates in families.items():
            runs = [cross_validate(candidates, seed) for seed in seeds]
            found = [r[0][0] for r in runs]
            right = [r[0][1] for r in runs]
            mrr = [r[1][2] for r in runs]
            picks = {}
            for r in runs:
                for p in r[2]:
                    picks[p] = picks.get(p, 0) + 1
            common = ", ".join(f"{p} ({n})" for p, n in sorted(picks.items(), key=lambda kv: -kv[1])[:2])
            mean_found = sum(found) / len(found)
            mean_right = sum(right) / len(right)
            print(f"| /searchContext {family} | {mean_found:.1f}/{len(para)} ({min(found)}-{max(found)}; "
                  f"{mean_found / max(1, bm25_para[0]):.2f}x BM25) | {mean_right:.1f}/{len(para)} ({min(right)}-{max(right)}; "
                  f"{100.0 * mean_right / len(para):.0f} %) | {sum(mrr) / len(mrr):.3f} ({min(mrr):.3f}-{max(mrr):.3f}) | "
                  f"{common} |")

        # Latency under concurrent clients, default fusion, then the peer.
        texts = [q["text"] for q in questions]

        def run_clients(request):
            latencies = []
            lock = threading.Lock()
            counter = iter(range(args.latency_requests))

            def client():
                conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=120)
                for n in iter(lambda: next(counter, None), None):
                    t = time.perf_counter()
                    request(conn, texts[n % len(texts)])
                    with lock:
                        latencies.append(1000.0 * (time.perf_counter() - t))
                conn.close()

            t0 = time.time()
            with concurrent.futures.ThreadPoolExecutor(args.clients) as pool:
                for _ in range(args.clients):
                    pool.submit(client)
            return latencies, time.time() - t0

        load = os.getloadavg()[0]
        costs = []

        def context_call(conn, text):
            answer = service.call("POST", "/searchContext", {"query": text, "topn": 10}, conn)
            if "Cost" in answer:
                costs.append((float(answer["EmbeddingCost"].split()[0]), float(answer["Cost"].split()[0])))

        ctx, ctx_s = run_clients(context_call)
        full, full_s = run_clients(lambda conn, t: service.call(
            "POST", "/searchContext", {"query": t, "topn": 10, "fusion": {"method": "full_text"}}, conn))
        rpc, rpc_s = run_clients(lambda conn, t: service.rpc(
            "search", {"source": "zotero", "targets": ["items"], "query": t, "k": 10}, conn))
        print(f"\nLatency, {args.clients} clients back to back, {args.latency_requests} requests "
              f"in all (load average {load:.1f} before):")
        for name, values, seconds in (("/searchContext (default fusion)", ctx, ctx_s),
                                      ("/searchContext, full text only (no embedding)", full, full_s),
                                      ("JSON-RPC search", rpc, rpc_s)):
            print(f"- {name}: p50 {percentile(values, 0.5):.1f} ms, p90 {percentile(values, 0.9):.1f} ms, "
                  f"p99 {percentile(values, 0.99):.1f} ms, {len(values) / seconds:.0f} requests/s")
        if costs:
            print(f"- inside the service, /searchContext under that load: question embedded after "
                  f"{sum(c[0] for c in costs) / len(costs):.1f} ms on average, answer built after "
                  f"{sum(c[1] for c in costs) / len(costs):.1f} ms (\"EmbeddingCost\", \"Cost\")")
        rss = service.rss_mib()
        print(f"resident after the runs: service {rss[0]:.0f} MiB, embedding server {rss[1]:.0f} MiB")
    finally:
        service.stop()
        if not args.keep:
            shutil.rmtree(service.root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
