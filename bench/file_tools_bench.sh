#!/usr/bin/env bash
# Time and peak memory of edit_file on a 50 MB file and of read_file at the
# end of a 1 GB file (each step in a process of its own, see
# file_tools_bench.cpp), plus the whole process under /usr/bin/time -v.
#
# usage: bench/file_tools_bench.sh [BUILD_DIR [WORK_DIR]]
# BUILD_DIR (default build-bench) must be configured with -DPELMO_BENCH=ON
# and have file_tools_bench built; the two files are made in WORK_DIR
# (default /tmp/pelmo-file-bench, a directory of its own because the edits
# leave their backup copies in WORK_DIR/.pelmo, removed afterwards); the
# 1 GB file is made when missing and left there for reruns.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build-bench}
work=${2:-/tmp/pelmo-file-bench}
mkdir -p "$work"
bin=${FILE_TOOLS_BENCH_BIN:-$build/bench/file_tools_bench}
[ -x "$bin" ] || { echo "missing $bin (configure with -DPELMO_BENCH=ON, build file_tools_bench)" >&2; exit 1; }

mid=$work/pelmo-bench-50mb.txt
big=$work/pelmo-bench-1gb.txt
# Made afresh every run: the edits change it.
/usr/bin/python3 - "$mid" <<'PY'
import sys
lines = ["    result = handler.process(request, context, {}) // keep going\n".format(i) for i in range(780000)]
lines[len(lines) // 2] = "    BENCH_MARKER = compute(42)\n"
open(sys.argv[1], "w").write("".join(lines))
PY
if [ ! -f "$big" ]; then
  # ~1 GiB of 64-byte lines, numbered so the tail is recognisable.
  awk 'BEGIN { for (i = 1; i <= 16777216; i++) printf "%08d some text of a log line for the read_file benchmark\n", i }' > "$big"
fi
ls -l "$mid" "$big"
echo
rm -rf "$work/.pelmo"
echo "== edit_file on $(du -h "$mid" | cut -f1) file"
/usr/bin/time -f "   whole process: %e s wall, %M KB peak RSS" "$bin" edit "$mid" BENCH_MARKER
echo
echo "== read_file of the last lines of a $(du -h "$big" | cut -f1) file"
/usr/bin/time -f "   whole process: %e s wall, %M KB peak RSS" "$bin" read "$big" 20
rm -rf "$work/.pelmo"
