#!/usr/bin/python3
"""Writes the reference search-mode segments for the segmenter's tests.

usage: /usr/bin/python3 segmenter_expected.py IN OUT

IN holds one text per line: plain text, or (when its name ends in .jsonl)
one JSON string per line. OUT gets one JSON array per input line: the
segments of jieba.cut_for_search(text, HMM=True) with Debian's python3-jieba.

Regenerate the committed expectations after a change of the corpus with:
  /usr/bin/python3 segmenter_expected.py segmenter_corpus.txt segmenter_corpus.expected.jsonl
"""
import json
import logging
import sys
import tempfile

import jieba


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, dst = sys.argv[1], sys.argv[2]
    jieba.setLogLevel(logging.WARNING)
    jieba.dt.tmp_dir = tempfile.gettempdir()
    with open(src, encoding="utf-8", newline="") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if src.endswith(".jsonl"):
        texts = [json.loads(line) for line in lines]
    else:
        texts = lines
    with open(dst, "w", encoding="utf-8", newline="\n") as out:
        for text in texts:
            segs = list(jieba.cut_for_search(text, HMM=True))
            out.write(json.dumps(segs, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
