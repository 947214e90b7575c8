# Sourced by the bench scripts that run the engine program.

# A temp HOME in `home` and an empty `pids`; on exit every pid in `pids` is
# ended and the HOME removed.
bench_home() {
  home=$(mktemp -d)
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$home"' EXIT
}

# Starts the bench tree's engine program on a temp HOME with a registered
# hub, port 0. Needs `bin` (the tree) and `pids` (ended on exit). Sets
# `secret` (the hub's), `engine` (its pid) and `base` (http://127.0.0.1:<port>).
start_engine() {  # home
  local home=$1
  HOME=$home "$bin/engine/tessivar-engine" register-client hub >/dev/null
  secret=$(grep -o '"tsv-cli-[^"]*"' "$home/.tessivar/engine/clients/hub.json" | tr -d '"')
  HOME=$home TESSIVAR_ENGINE_PORT=0 "$bin/engine/tessivar-engine" serve --stay &
  engine=$!
  pids+=($engine)
  for _ in $(seq 100); do
    grep -q 'started on' "$home/.tessivar/engine/logs/engine.log" 2>/dev/null && break
    sleep 0.05
  done
  base="http://127.0.0.1:$(grep -o 'started on 127.0.0.1:[0-9]*' "$home/.tessivar/engine/logs/engine.log" | grep -o '[0-9]*$')"
}

# A line of /proc/<pid>/status in KiB: kib <pid> VmHWM
kib() { awk -v f="$2" '$1 == f":" {print $2}' "/proc/$1/status"; }
