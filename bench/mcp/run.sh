#!/usr/bin/env bash
# Tool calls through the engine beside their two baselines, in one run: the
# release engine (serve --stay, port 0, a temp HOME whose mcp.json names the
# fake MCP server as "bench"), 2,000 POST /engine/v1/mcp/call of its echo
# tool and 2,000 GET /engine/v1/ping on keep-alive connections, and 2,000
# tools/call round trips straight to a second copy of the double over its
# pipes, interleaved. Usage: bench/mcp/run.sh [count]
# ENGINE=<another tessivar-engine> measures that program instead (the client
# and the double stay the bench tree's), without building.
set -euo pipefail
cd "$(dirname "$0")/../.."

bin=build/bench
[[ -n ${ENGINE:-} ]] || scripts/build bench
engine=${ENGINE:-$bin/engine/tessivar-engine}
home=$(mktemp -d)
pid=
cleanup() {
  # Waited for: the engine writes into its home until it has stopped, and
  # a home removed under it is left half there.
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

double=$(realpath "$bin/tests/doubles/fake_mcp/fake_mcp")
mkdir -p "$home/.tessivar"
printf '{"mcpServers":{"bench":{"command":"%s","env":{"FAKE_MCP_PROTOCOL":"1"}}}}' "$double" > "$home/.tessivar/mcp.json"
HOME=$home "$engine" register-client hub >/dev/null
secret=$(grep -o '"tsv-cli-[^"]*"' "$home/.tessivar/engine/clients/hub.json" | tr -d '"')
HOME=$home TESSIVAR_ENGINE_PORT=0 "$engine" serve --stay &
pid=$!
for _ in $(seq 100); do
  grep -q 'started on' "$home/.tessivar/engine/logs/engine.log" 2>/dev/null && break
  sleep 0.05
done
port=$(grep -o 'started on 127.0.0.1:[0-9]*' "$home/.tessivar/engine/logs/engine.log" | grep -o '[0-9]*$')
FAKE_MCP_PROTOCOL=1 "$bin/bench/mcp/bench_mcp" "$port" "$secret" "$double" "${1:-2000}"
