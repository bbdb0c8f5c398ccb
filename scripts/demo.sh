#!/usr/bin/env bash
# The end-to-end demo: installs what is missing, builds the connector and the two local tools,
# starts mockllm (a simulated model server), devhub (a local stand-in for the hub) and the
# connector linked to it over ws:// on loopback, sends one streamed chat completion through the
# hub with curl, shows the reply arriving token by token, and stops everything.
# Every wait is bounded; exit 0 when the reply arrived complete.
#
# DEMO_BIN_DIR=dir uses connector, devhub and mockllm already built in dir (no install, no build).
# DEMO_UPSTREAM_HOST=addr makes mockllm listen on that address (default 127.0.0.1; "::1" for IPv6).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
say() { printf '%sdemo:%s %s\n' "$bold" "$plain" "$*"; }
fail() { printf 'demo: FAILED: %s\n' "$*" >&2; exit 1; }

if [ -n "${DEMO_BIN_DIR:-}" ]; then
  bin="$DEMO_BIN_DIR"
else
  scripts/install-deps.sh build
  if ! command -v curl >/dev/null; then
    [ "$(id -u)" -eq 0 ] || fail "curl is missing (run as root to install it)"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends curl ca-certificates \
      || { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends curl ca-certificates; }
  fi
  bin="${BUILD_DIR:-build}"
  say "building connector, devhub and mockllm in $bin"
  cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONNECTOR_TESTS=OFF -DCONNECTOR_BENCH=OFF >/dev/null
  cmake --build "$bin" -j "$(nproc)" --target connector devhub mockllm
fi
command -v curl >/dev/null || fail "curl is missing"
for exe in connector devhub mockllm; do
  [ -x "$bin/$exe" ] || fail "$bin/$exe was not built"
done

work="$(mktemp -d)"
pids=()
# stop_one PID: SIGTERM, SIGKILL after 5 s; returns the process's exit status.
stop_one() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null
}
cleanup() {
  # In reverse order of starting: connector, devhub, mockllm.
  local i
  for (( i=${#pids[@]}-1; i>=0; i-- )); do stop_one "${pids[i]}" || true; done
  pids=()
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_for FILE PATTERN SECONDS: until a line of FILE matches PATTERN.
wait_for() {
  local file=$1 pattern=$2 limit=$3 i
  for (( i=0; i<limit*10; i++ )); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

say "starting mockllm (9 tokens, 150 ms apart)"
"$bin/mockllm" -host "${DEMO_UPSTREAM_HOST:-127.0.0.1}" -port 0 -tokens 9 -latency 150 >"$work/mockllm.out" 2>&1 &
pids+=($!)
wait_for "$work/mockllm.out" 'listening on' 10 || fail "mockllm did not start: $(cat "$work/mockllm.out")"
upstream="$(sed -n 's/^mockllm listening on //p' "$work/mockllm.out")"
say "mockllm at $upstream"

key="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
SUPPLIER_KEY="$key" "$bin/devhub" -ws-port 0 -http-port 0 >"$work/devhub.out" 2>"$work/devhub.err" &
pids+=($!)
wait_for "$work/devhub.out" 'chat endpoint' 10 || fail "devhub did not start: $(cat "$work/devhub.err")"
proxy="$(sed -n 's/^devhub: connector endpoint //p' "$work/devhub.out")"
chat="$(sed -n 's/^devhub: chat endpoint //p' "$work/devhub.out")"
say "devhub waits for the connector at $proxy and serves $chat"

say "starting the connector"
PROXY_URL="$proxy" SUPPLIER_KEY="$key" UPSTREAM_URL="$upstream" "$bin/connector" -concurrency 2 \
  2>"$work/connector.err" &
pids+=($!)
wait_for "$work/devhub.out" '^devhub: hello ' 20 \
  || fail "the connector did not link: $(cat "$work/connector.err" "$work/devhub.err")"
say "the hub received: $(sed -n 's/^devhub: hello //p' "$work/devhub.out")"

say "POST $chat (streamed); the reply, token by token:"
request='{"model":"mock-model","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"Say hello."}]}'
reply=""
done_seen=0
usage=""
while IFS= read -r line; do
  line=${line%$'\r'}
  case "$line" in
    "data: [DONE]") done_seen=1 ;;
    data:*)
      if [[ $line =~ \"delta\":\{[^}]*\"content\":\"([^\"]+)\" ]]; then
        token=${BASH_REMATCH[1]}
        reply+=$token
        printf '  %s  "%s"\n' "$(date +%T.%3N)" "$token"
      fi
      if [[ $line =~ \"usage\":(\{[^}]*\}) ]]; then usage=${BASH_REMATCH[1]}; fi
      ;;
  esac
done < <(curl -sSN --fail-with-body --max-time 30 -H 'Content-Type: application/json' \
          -d "$request" "$chat" || echo "curl failed with status $?" >&2)

say "reply: $reply"
[ -n "$usage" ] && say "usage: $usage"
[ "$done_seen" -eq 1 ] || fail "the stream did not end with [DONE]"
[ -n "$reply" ] || fail "no reply text arrived"

say "stopping"
status=0
stop_one "${pids[2]}" || status=$?
unset 'pids[2]'
[ "$status" -eq 0 ] || fail "the connector exited with status $status after SIGTERM: $(cat "$work/connector.err")"
cleanup
trap - EXIT
say "done"
