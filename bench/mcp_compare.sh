#!/bin/sh
# Per-call latency of one small tool call (server-everything's echo over
# stdio): our client against the official TypeScript client, same server,
# same number of calls; then session start with three servers, cold vs warm.
# usage: bench/mcp_compare.sh BUILD_DIR [CALLS]
set -eu
build=${1:?usage: mcp_compare.sh BUILD_DIR [CALLS]}
calls=${2:-2000}
here=$(cd "$(dirname "$0")" && pwd)
server="$here/../tests/peers/node_modules/.bin/mcp-server-everything"
for round in 1 2 3; do
  "$build/bench/mcp_bench" echo "$calls" "$server" stdio
  node "$here/mcp_sdk_echo.mjs" "$calls" "$server" stdio
done
"$build/bench/mcp_bench" start 3 "$server" stdio
