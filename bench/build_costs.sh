#!/usr/bin/env bash
# Prints a build's costliest translation units and its total CPU (user+sys).
#
#   cmake -S . -B build-cost -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMO_CPU_LOG=ON
#   CCACHE_DISABLE=1 cmake --build build-cost -j4
#   bench/build_costs.sh build-cost [COUNT]
#
# The figures come from cpu_times.log, written by bench/cpu_launcher.sh for
# every compile and link; when a step ran more than once its last run counts.
set -euo pipefail
dir=${1:-build}
count=${2:-15}
log=$dir/cpu_times.log
if [ ! -s "$log" ]; then
  echo "no $log: configure $dir with -DPELMO_CPU_LOG=ON and build it" >&2
  exit 1
fi
awk -v count="$count" '
  { cpu[$2] = $1 }
  END {
    for (o in cpu) {
      if (o ~ /\.(o|obj|gch)$/) {
        compile += cpu[o]; nc++
        printf "%8.2f %s\n", cpu[o], o | "sort -rn | head -n " count
      } else { link += cpu[o]; nl++ }
    }
    close("sort -rn | head -n " count)
    printf "\ncompile: %d steps, %.1f s CPU\n", nc, compile
    printf "link:    %d steps, %.1f s CPU\n", nl, link
    printf "total:   %.1f s CPU (%.1f min)\n", compile + link, (compile + link) / 60
  }' "$log"
