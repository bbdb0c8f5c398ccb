#!/usr/bin/env bash
# Checks the Kubernetes kit (deploy/kubernetes), the alert rules (deploy/prometheus) and the
# Grafana dashboard (deploy/grafana) offline, with no cluster and no Prometheus server:
#
#   scripts/check-deploy.sh [--root DIR] [--connector EXE --mockllm EXE --devhub EXE] [CHECK...]
#
# (the three executables default to those of this tree's build/, or of BUILD_DIR)
#
# CHECKs (default: all of them; `kube` and `alerts` name the two groups):
#   kube:   lint       yamllint (.yamllint) on every YAML file of deploy/
#           render     every overlay rendered by `kubectl kustomize` of Debian's kubectl 1.20
#           schema     each rendered object against the Kubernetes schemas (kubernetes-models;
#                      the Prometheus Operator's models for the PodMonitor), and no unknown key
#           grace      terminationGracePeriodSeconds >= DRAIN_TIMEOUT + 15 s
#           liveness   the liveness probe is /live, and no liveness or startup probe is /ready
#           readiness  the readiness probe is /ready
#           startup    the startup probe is /live and its budget covers a finite UPSTREAM_WAIT
#           keys       no key in any manifest: no SUPPLIER_KEY or UPSTREAM_API_KEY variable, no
#                      Secret with data, no -key argument
#           keyfile    SUPPLIER_KEY_FILE lies in a Secret volume whose mode lets the image's
#                      group read it and nobody else
#           uid        runAsUser and runAsGroup are the image's user (read from scripts/image.sh)
#           hardening  non-root, read-only root, no privilege escalation, no capabilities,
#                      the runtime's seccomp profile
#           port       every probe and the PodMonitor use METRICS_ADDR's port
#           netpol     a NetworkPolicy keeps the metrics port to a chosen (monitoring) namespace
#           scrape     a PodMonitor scrapes /metrics of every pod with a connector
#           endpoints  the paths the probes and the PodMonitor ask for answer 200 on a real
#                      connector once it has linked: EXE, started here between mockllm and
#                      devhub on loopback
#   alerts: rules-check  promtool check rules
#           rules-test   promtool test rules (each alert firing and not firing)
#           dashboard    the dashboard's shape; its queries parse (promtool)
#           names        every metric, label and label value that the rules and the dashboard
#                        query is on the real connector's /metrics page
#
# --root DIR checks the kit of another tree (the tests check broken copies that way). Each
# problem is one line, "check-deploy: CHECK: WHERE: WHAT"; the exit status is 1 if any check
# failed. The tools come from scripts/install-deps.sh test: yamllint, promtool, node, curl, and
# in CONNECTOR_TOOLS_DIR (default /var/cache/connector/deploy-tools) Debian's kubectl 1.20 and
# the npm packages of scripts/check-deploy/package.json.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
tools=${CONNECTOR_TOOLS_DIR:-/var/cache/connector/deploy-tools}
export CONNECTOR_TOOLS_DIR=$tools
connector="" mockllm="" devhub=""

kube_checks=(lint render schema grace liveness readiness startup keys keyfile uid hardening port
  netpol scrape endpoints)
alert_checks=(rules-check rules-test dashboard names)
checks=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --root) root="$(cd "$2" && pwd)"; shift 2 ;;
    --connector) connector=$2; shift 2 ;;
    --mockllm) mockllm=$2; shift 2 ;;
    --devhub) devhub=$2; shift 2 ;;
    kube) checks+=("${kube_checks[@]}"); shift ;;
    alerts) checks+=("${alert_checks[@]}"); shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "check-deploy: unknown option $1" >&2; exit 2 ;;
    *) checks+=("$1"); shift ;;
  esac
done
[[ ${#checks[@]} -gt 0 ]] || checks=("${kube_checks[@]}" "${alert_checks[@]}")
# The real connector and its peers: this tree's build unless named.
bin=${BUILD_DIR:-$here/../build}
connector=${connector:-$bin/connector} mockllm=${mockllm:-$bin/mockllm} devhub=${devhub:-$bin/devhub}

kit=$root/deploy
overlays=(sidecar deployment daemonset)
rules=$kit/prometheus/connector-rules.yaml
rules_tests=$kit/prometheus/connector-rules.test.yaml
dashboard=$kit/grafana/connector-dashboard.json
kubectl=$tools/kubernetes-client/usr/bin/kubectl
node_check=(node "$here/check-deploy/check.mjs")

work=$(mktemp -d)
render_files=()
for o in "${overlays[@]}"; do render_files+=("$work/render/$o.yaml"); done
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf 'check-deploy: %s\n' "$*"; }
# need TOOL...: each must be there; the check fails with the way to get it otherwise.
need() {
  local t
  for t in "$@"; do
    if [[ $t == kubectl ]]; then
      if ! "$kubectl" version --client 2>/dev/null | grep -q 'GitVersion:"v1\.20\.'; then
        say "kubectl 1.20 is missing in $tools/kubernetes-client (scripts/install-deps.sh test installs it)"
        return 1
      fi
    elif [[ $t == npm-packages ]]; then
      if [[ ! -d $tools/npm/node_modules/kubernetes-models ]]; then
        say "the npm packages are missing in $tools/npm (scripts/install-deps.sh test installs them)"
        return 1
      fi
    elif ! command -v "$t" >/dev/null; then
      say "$t is missing (scripts/install-deps.sh test installs it)"
      return 1
    fi
  done
}

# The overlays rendered once, into $work/render/NAME.yaml; fails if one does not render.
rendered=""
render() {
  [[ -z $rendered ]] || return "$rendered"
  rendered=1
  need kubectl || return 1
  mkdir -p "$work/render"
  local o status=0
  for o in "${overlays[@]}"; do
    if [[ ! -f $kit/kubernetes/$o/kustomization.yaml ]]; then
      say "render: $o: the overlay is missing (deploy/kubernetes/$o/kustomization.yaml)"
      status=1
      continue
    fi
    if ! "$kubectl" kustomize "$kit/kubernetes/$o" >"$work/render/$o.yaml" 2>"$work/render/$o.err"; then
      say "render: $o: kubectl kustomize failed: $(tr '\n' ' ' <"$work/render/$o.err")"
      status=1
    fi
  done
  rendered=$status
  return "$status"
}

# The user the image runs as: uid= in scripts/image.sh, whose image config sets "$uid:$uid".
image_uid() {
  local image=$root/scripts/image.sh uid
  uid=$(sed -n 's/^uid=\([0-9]\+\)$/\1/p' "$image")
  if [[ -z $uid ]] || ! grep -q '"User":"'"'"'"\$uid:\$uid"' "$image"; then
    say "uid: cannot read the image's user and group from $image (uid=N, \"User\":\"\$uid:\$uid\")"
    return 1
  fi
  printf '%s' "$uid"
}

# A real connector's /metrics page in $work/metrics.txt, taken once it has linked to devhub
# (so every series, those of its models too, is there); its endpoint's base URL in $endpoint.
endpoint=""
started=""
start_connector() {
  [[ -z $started ]] || return "$started"
  started=1
  need curl python3 || return 1
  local exe
  for exe in "$connector" "$mockllm" "$devhub"; do
    if [[ -z $exe || ! -x $exe ]]; then
      say "a real connector is needed: --connector, --mockllm and --devhub name built executables"
      return 1
    fi
  done
  "$mockllm" -port 0 >"$work/mockllm.out" 2>&1 &
  pids+=($!)
  local key upstream="" proxy="" port i
  key="check-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  SUPPLIER_KEY=$key "$devhub" -ws-port 0 -http-port 0 >"$work/devhub.out" 2>"$work/devhub.err" &
  pids+=($!)
  for i in $(seq 100); do
    upstream=$(sed -n 's/^mockllm listening on //p' "$work/mockllm.out")
    proxy=$(sed -n 's/^devhub: connector endpoint //p' "$work/devhub.out")
    [[ -z $upstream || -z $proxy ]] || break
    sleep 0.1
  done
  if [[ -z $upstream || -z $proxy ]]; then
    say "mockllm or devhub did not start: $(cat "$work/mockllm.out" "$work/devhub.err")"
    return 1
  fi
  # A free loopback port for the endpoint (the connector takes no port 0 there).
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  endpoint=http://127.0.0.1:$port
  PROXY_URL=$proxy SUPPLIER_KEY=$key UPSTREAM_URL=$upstream METRICS_ADDR=127.0.0.1:$port \
    UPSTREAM_CHECK_INTERVAL=1s "$connector" -concurrency 2 2>"$work/connector.err" &
  pids+=($!)
  for i in $(seq 200); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$endpoint/ready" || true) == 200 ]] && break
    sleep 0.1
  done
  if ! grep -q '^devhub: hello ' "$work/devhub.out"; then
    say "the connector did not link to devhub: $(tr '\n' ' ' <"$work/connector.err")"
    return 1
  fi
  if ! curl -sf -o "$work/metrics.txt" "$endpoint/metrics"; then
    say "GET $endpoint/metrics failed"
    return 1
  fi
  started=0
}

# run_check NAME: 0 when the check passed.
run_check() {
  local check=$1 uid
  case $check in
    lint)
      need yamllint || return 1
      local files
      mapfile -t files < <(find "$kit" -name '*.yaml' -o -name '*.yml' | sort)
      yamllint --strict -f parsable -c "$root/.yamllint" "$root/.yamllint" "${files[@]}" | sed 's/^/check-deploy: lint: /'
      return "${PIPESTATUS[0]}"
      ;;
    render) render ;;
    schema)
      need node npm-packages && render || return 1
      "${node_check[@]}" schema "${render_files[@]}"
      ;;
    grace | liveness | readiness | startup | keys | keyfile | uid | hardening | port | netpol | scrape)
      need node npm-packages && render || return 1
      uid=$(image_uid) || { printf '%s\n' "$uid"; return 1; }
      "${node_check[@]}" invariants "$uid" "$check" "${render_files[@]}"
      ;;
    rules-check)
      need promtool || return 1
      promtool check rules "$rules" 2>&1 | sed 's/^/check-deploy: rules-check: /'
      return "${PIPESTATUS[0]}"
      ;;
    rules-test)
      need promtool || return 1
      promtool test rules "$rules_tests" 2>&1 | sed 's/^/check-deploy: rules-test: /'
      return "${PIPESTATUS[0]}"
      ;;
    dashboard)
      need node npm-packages promtool || return 1
      "${node_check[@]}" dashboard "$dashboard" "$work/dashboard-rules.yaml" || return 1
      promtool check rules "$work/dashboard-rules.yaml" 2>&1 | sed 's/^/check-deploy: dashboard: /'
      return "${PIPESTATUS[0]}"
      ;;
    names)
      need node npm-packages && start_connector || return 1
      "${node_check[@]}" names "$work/metrics.txt" "$rules" "$dashboard"
      ;;
    endpoints)
      need node npm-packages && render && start_connector || return 1
      # Each path a probe or the PodMonitor asks for, with the status it must get now that the
      # connector is linked: every one of them 200.
      local paths path status failed=0
      paths=$("${node_check[@]}" paths "${render_files[@]}") || return 1
      mapfile -t paths <<<"$paths"
      for path in "${paths[@]}"; do
        status=$(curl -s -o "$work/body" -w '%{http_code}' "$endpoint$path" || true)
        if [[ $status != 200 ]]; then
          say "endpoints: GET $path answers $status on a linked connector, not 200: $(head -c 200 "$work/body")"
          failed=1
        fi
      done
      return "$failed"
      ;;
    *) say "no check named $check"; return 2 ;;
  esac
}

failed=()
for check in "${checks[@]}"; do
  status=0
  run_check "$check" || status=$?
  if [[ $status == 0 ]]; then say "$check: ok"; else failed+=("$check"); fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi
