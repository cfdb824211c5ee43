#!/usr/bin/env python3
"""Checks the paraphrase set: every "paraphrase" question shares at most one
content word (paraphrase_words.py) with its target page, and every keyword
control shares at least two. Page texts come from pdftotext, one file per
paper, pages split at form feeds.

    check_paraphrases.py <pages dir> [questions file]

<pages dir> holds <name>.txt for every paper of paraphrase_papers.tsv
(paraphrase_bench.py --pages-dir writes them). Exit status 1 when a
question breaks its rule."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from paraphrase_words import content_words  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def read_questions(path):
    questions = []
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        kind, paper, page, text = line.split("\t")
        questions.append({"line": number, "kind": kind, "paper": paper, "page": int(page), "text": text})
    return questions


def main():
    pages_dir = sys.argv[1]
    path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "paraphrase_questions.tsv")
    bad = 0
    counts = {}
    for q in read_questions(path):
        counts[q["kind"]] = counts.get(q["kind"], 0) + 1
        pages = open(os.path.join(pages_dir, q["paper"] + ".txt"), encoding="utf-8", errors="replace").read().split("\f")
        if q["page"] < 1 or q["page"] > len(pages):
            print(f"line {q['line']}: {q['paper']} has no page {q['page']}")
            bad += 1
            continue
        shared = sorted(content_words(q["text"]) & content_words(pages[q["page"] - 1]))
        if q["kind"] == "paraphrase" and len(shared) > 1:
            print(f"line {q['line']}: shares {len(shared)} words with {q['paper']} p{q['page']}: {' '.join(shared)}")
            bad += 1
        elif q["kind"] == "keyword" and len(shared) < 2:
            print(f"line {q['line']}: keyword control shares only {shared}")
            bad += 1
    print(" ".join(f"{k}: {v}" for k, v in sorted(counts.items())) + f"; {bad} breaking their rule")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
