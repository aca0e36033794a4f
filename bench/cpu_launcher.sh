#!/bin/sh
# Compiler/linker launcher that records the CPU a build step really used.
# Ninja's .ninja_log holds wall times, which parallel jobs inflate; this
# appends "<user+sys seconds> <output>" for each step to cpu_times.log in the
# directory the step runs in (the build dir), or to $PELMO_CPU_LOG.
# Set by configuring with -DPELMO_CPU_LOG=ON; read by bench/build_costs.sh.
log=${PELMO_CPU_LOG:-$PWD/cpu_times.log}
out=
prev=
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
tmp=$(mktemp) || exit 1
/usr/bin/time -f '%U %S' -o "$tmp" "$@"
rc=$?
# The last line is time's; a failed step adds a "Command exited" line first.
cpu=$(tail -n 1 "$tmp" | awk '{ printf "%.2f", $1 + $2 }')
rm -f "$tmp"
printf '%s %s\n' "$cpu" "${out:-?}" >>"$log"
exit $rc
