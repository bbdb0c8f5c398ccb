#!/usr/bin/env bash
# The connector as a container image, made without a registry or a container daemon, and run
# with runc.
#
#   scripts/image.sh BINARY [BINARY...] OUTDIR
#       Writes an OCI image layout to OUTDIR (oci-layout, index.json, blobs/sha256/...). Each
#       BINARY is a static connector for x86-64 or arm64 (told apart by its ELF header; one per
#       architecture) and gets an image of its own, of one layer: BINARY, stripped by the strip
#       of its architecture (x86_64-linux-gnu-strip or strip, aarch64-linux-gnu-strip), as
#       /usr/bin/connector (a static build: the image has no libraries), a CA bundle of the
#       public roots that Debian's ca-certificates package ships (its Mozilla set, never the
#       roots the build host added or removed locally), a minimal nsswitch.conf, passwd and
#       group entries for the unprivileged user 65532 it runs as, and /tmp. Its config names its
#       platform: linux, amd64 or arm64 (variant v8). With one BINARY, index.json names that
#       image's manifest; with two, an image index listing both manifests with their platforms,
#       amd64 first whatever the arguments' order: a multi-platform image, from which Docker,
#       Podman, containerd and registries take the machine's own. The same inputs (binaries,
#       ca-certificates version) give the same bytes, so the same digest: fixed times, owners
#       and modes, sorted entries, gzip without a time stamp, no creation time in the config.
#       Prints the digest of what index.json names (the manifest's, or the index's). OUTDIR, if
#       it exists, must be an image layout or empty: it is started afresh.
#       OUTDIR also gets a manifest.json, so that `tar -C OUTDIR -cf image.tar . &&
#       docker load -i image.tar` works with old and new Docker alike. Docker with the containerd
#       image store reads the OCI layout (index.json) and so takes the machine's own image under
#       the name; Docker's classic store reads manifest.json, which knows no platforms: there
#       the one image is under the name, and the images of a multi-platform layout are each
#       under the name's tag followed by the architecture (connector:VERSION-amd64,
#       connector:VERSION-arm64).
#   scripts/image.sh bundle LAYOUT BUNDLE [ARG...]
#       Unpacks the image at LAYOUT for this machine's architecture (uname -m: the one of a
#       multi-platform layout whose platform is linux on it; an image for another architecture
#       is refused), its digests checked, into BUNDLE/rootfs and writes
#       BUNDLE/config.json for runc: the image's entry point followed by ARGs, its user and
#       environment plus the connector's variables set here (as `docker run -e NAME` would pass
#       them), a read-only root, no capabilities, and the host's network, hosts and
#       resolv.conf (as `docker run --network host`), so that loopback servers are reachable.
#       IMAGE_SECRETS=DIR mounts DIR read-only at /run/secrets/connector, as a Kubernetes
#       Secret volume or `docker run -v DIR:/run/secrets/connector:ro` would (point
#       SUPPLIER_KEY_FILE into it).
#   scripts/image.sh run LAYOUT [ARG...]
#       bundle in a scratch directory, then `runc run` it in the foreground: SIGINT and SIGTERM
#       go to the connector, the exit status is the connector's, and the container and its
#       bundle are removed afterwards. IMAGE_CONTAINER_ID names the container (default: a
#       random name). Root only.
#
# SOURCE_DATE_EPOCH sets the files' time in the layer (default 0); IMAGE_NAME the name the layout
# gives the image (default connector:VERSION, VERSION from CMakeLists.txt).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

fail() { printf 'image: %s\n' "$*" >&2; exit 1; }

# The variables the connector reads, passed into the container when set.
connector_env=(PROXY_URL SUPPLIER_KEY UPSTREAM_URL LIMIT_MODELS_TO UPSTREAM_API_KEY
  SUPPLIER_KEY_FILE UPSTREAM_API_KEY_FILE SUPPLIER_KEY_ROTATION HTTPS_PROXY HTTP_PROXY NO_PROXY https_proxy http_proxy no_proxy SSL_CERT_FILE SSL_CERT_DIR
  DRAIN_TIMEOUT UPSTREAM_HEADER_TIMEOUT REQUEST_TIMEOUT UPSTREAM_WAIT UPSTREAM_CHECK_INTERVAL
  UPSTREAM_HEALTH_PATH METRICS_ADDR)

uid=65532
ca_bundle=/etc/ssl/certs/ca-certificates.crt
# dpkg's record of the files of ca-certificates, with the MD5 sum of each as the package shipped it.
ca_sums=/var/lib/dpkg/info/ca-certificates.md5sums

# digest FILE: "sha256:<hex>"
digest() { printf 'sha256:%s' "$(sha256sum "$1" | cut -d' ' -f1)"; }
size() { stat -c %s "$1"; }

# public_roots FILE: writes the image's CA bundle to FILE and sets roots_version to the version
# of ca-certificates it comes from. The bundle is the public (Mozilla) set as the installed package
# ships it: its files under /usr/share/ca-certificates/mozilla, each checked against the package's
# own MD5 sum (a file changed locally is refused), in name order, each ending in a line feed. The
# host's /etc/ssl/certs/ca-certificates.crt is not used: it also holds every CA added in
# /usr/local/share/ca-certificates (a company's inspecting proxy, say) and lacks any deselected in
# /etc/ca-certificates.conf. Only installed files are read, so this works offline, and the same
# package version gives the same bytes.
public_roots() {
  local out=$1 version
  # "installed VERSION" when the package is installed.
  version=$(dpkg-query -W -f='${db:Status-Status} ${Version}' ca-certificates 2>/dev/null) || true
  [ "${version%% *}" = installed ] || fail "ca-certificates is not installed (scripts/install-deps.sh test)"
  [ -f "$ca_sums" ] || fail "$ca_sums is missing: reinstall ca-certificates"
  local list
  list=$(grep -E '^[0-9a-f]{32}  usr/share/ca-certificates/mozilla/[^/]+\.crt$' "$ca_sums" |
    LC_ALL=C sort -k2) || fail "ca-certificates lists no Mozilla roots in $ca_sums"
  local bad
  if ! bad=$(cd / && LC_ALL=C md5sum -c --quiet - <<<"$list" 2>&1); then
    fail "files of ca-certificates differ from the package's (reinstall it; dpkg --verify ca-certificates):"$'\n'"$bad"
  fi
  : >"$out"
  local file
  while read -r _ file; do
    sed -e '$a\' "/$file" >>"$out"
  done <<<"$list"
  roots_version=${version#* }
}

# blob OUTDIR FILE: moves FILE into OUTDIR's blobs under its digest; prints the digest.
blob() {
  local d
  d=$(digest "$2")
  mv "$2" "$1/blobs/sha256/${d#sha256:}"
  printf '%s' "$d"
}

# The architectures an image can be made for, in the order a multi-platform image lists them.
arches=(amd64 arm64)

# host_arch: this machine's architecture as images name it.
host_arch() {
  case "$(uname -m)" in
    x86_64) echo amd64 ;;
    aarch64 | arm64) echo arm64 ;;
    *) uname -m ;;
  esac
}

# arch_of BINARY: amd64 or arm64, from the ELF header of BINARY (a static Linux executable).
arch_of() {
  if [ ! -f "$1" ] || [ ! -x "$1" ]; then fail "$1 is not an executable file"; fi
  case "$(readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p')" in
    *X86-64*) echo amd64 ;;
    AArch64) echo arm64 ;;
    *) fail "$1 is not an x86-64 or arm64 ELF executable" ;;
  esac
}

# strip_for ARCH BINARY: the strip for ARCH's executables: binutils' of that architecture
# (x86_64-linux-gnu-strip, aarch64-linux-gnu-strip; on Debian the plain strip is the first), or
# the plain strip when ARCH is this machine's own.
strip_for() {
  local tool package
  case $1 in
    amd64) tool=x86_64-linux-gnu-strip package=binutils-x86-64-linux-gnu ;;
    arm64) tool=aarch64-linux-gnu-strip package="binutils-aarch64-linux-gnu (scripts/install-deps.sh arm64)" ;;
  esac
  if command -v "$tool" >/dev/null; then
    echo "$tool"
  elif [ "$1" = "$(host_arch)" ] && command -v strip >/dev/null; then
    echo strip
  else
    fail "$tool is missing: it strips $2, an $1 executable; install $package"
  fi
}

# image OUTDIR WORK BINARY ARCH STRIP: adds the blobs of BINARY's image (layer, config,
# manifest) to OUTDIR, working in the new folder WORK; sets manifest, manifest_size, config and
# layer to its blobs' digests (and the manifest's size).
image() {
  local out=$1 work=$2 binary=$3 arch=$4 strip=$5
  mkdir "$work"

  # The file system, with modes set here rather than inherited from the umask or the inputs.
  local root=$work/root
  mkdir -p "$root/usr/bin" "$root/etc/ssl/certs" "$root/tmp"
  # Without its symbols and debugging sections: a fifth of the size, the same code.
  "$strip" -o "$root/usr/bin/connector" "$binary"
  cp "$roots" "$root$ca_bundle"
  printf 'passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n' >"$root/etc/nsswitch.conf"
  printf 'root:x:0:0:root:/root:/sbin/nologin\nconnector:x:%d:%d:connector:/nonexistent:/sbin/nologin\n' \
    "$uid" "$uid" >"$root/etc/passwd"
  printf 'root:x:0:\nconnector:x:%d:\n' "$uid" >"$root/etc/group"
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  chmod 0755 "$root/usr/bin/connector"
  chmod 1777 "$root/tmp"

  # The layer: entries sorted by name, owned by root, all of the same time, no atime or ctime.
  tar --sort=name --format=posix \
    --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime \
    --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
    -C "$root" -cf "$work/layer.tar" etc tmp usr
  local diff_id
  diff_id=$(digest "$work/layer.tar")
  gzip -n -9 <"$work/layer.tar" >"$work/layer.tar.gz"
  local layer_size
  layer_size=$(size "$work/layer.tar.gz")
  layer=$(blob "$out" "$work/layer.tar.gz")

  # 64-bit ARM is arm64, variant v8, as registries and runtimes name it.
  local variant=""
  [ "$arch" != arm64 ] || variant='"variant":"v8",'
  printf '%s' \
    '{"architecture":"'"$arch"'","os":"linux",'"$variant" \
    '"config":{"User":"'"$uid:$uid"'",' \
    '"Env":["PATH=/usr/bin","SSL_CERT_FILE='"$ca_bundle"'"],' \
    '"Entrypoint":["/usr/bin/connector"],"WorkingDir":"/",' \
    '"Labels":{"org.opencontainers.image.title":"connector",' \
    '"org.opencontainers.image.version":"'"$version"'"}},' \
    '"rootfs":{"type":"layers","diff_ids":["'"$diff_id"'"]},' \
    '"history":[{"created_by":"scripts/image.sh","comment":"static connector, public roots of ca-certificates '"$roots_version"', user '"$uid"'"}]}' \
    >"$work/config.json"
  local config_size
  config_size=$(size "$work/config.json")
  config=$(blob "$out" "$work/config.json")

  printf '%s' \
    '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",' \
    '"config":{"mediaType":"application/vnd.oci.image.config.v1+json",' \
    '"digest":"'"$config"'","size":'"$config_size"'},' \
    '"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip",' \
    '"digest":"'"$layer"'","size":'"$layer_size"'}]}' \
    >"$work/manifest.json"
  manifest_size=$(size "$work/manifest.json")
  manifest=$(blob "$out" "$work/manifest.json")
}

# build BINARY [BINARY...] OUTDIR
build() {
  local out=${!#}
  local binaries=("${@:1:$#-1}")
  # OUTDIR is started afresh: never a file (an executable given in its place, say) or a folder
  # of something else.
  if [ -e "$out" ] || [ -L "$out" ]; then
    if [ ! -d "$out" ] || { [ ! -f "$out/oci-layout" ] && [ -n "$(ls -A "$out")" ]; }; then
      fail "$out is not an image layout or an empty folder: give a new output folder last"
    fi
  fi
  # One executable per architecture, taken in the order of $arches whatever the arguments'.
  local -A given=() strips=()
  local binary arch
  for binary in "${binaries[@]}"; do
    arch=$(arch_of "$binary")
    [ -z "${given[$arch]+set}" ] ||
      fail "${given[$arch]} and $binary are both $arch executables: give one per architecture"
    given[$arch]=$binary
    strips[$arch]=$(strip_for "$arch" "$binary")
  done

  local version epoch roots roots_version
  version=$(sed -n 's/^project(connector VERSION \([^ ]*\).*/\1/p' "$here/CMakeLists.txt")
  local name=${IMAGE_NAME:-connector:$version}
  # The tag is what follows the last colon, unless that colon is a registry's port.
  local repo=$name tag=latest
  if [[ ${name##*/} == *:* ]]; then
    repo=${name%:*}
    tag=${name##*:}
  fi
  epoch=${SOURCE_DATE_EPOCH:-0}

  rm -rf "$out"
  mkdir -p "$out/blobs/sha256"
  local work
  work=$(mktemp -d)
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" EXIT
  roots=$work/roots.crt
  public_roots "$roots"

  # Each image: its manifest's descriptor, for the index, and its entry in manifest.json.
  local descriptors=() loads=() manifest manifest_size config layer
  for arch in "${arches[@]}"; do
    [ -n "${given[$arch]+set}" ] || continue
    image "$out" "$work/$arch" "${given[$arch]}" "$arch" "${strips[$arch]}"
    local platform='"architecture":"'"$arch"'","os":"linux"'
    [ "$arch" != arm64 ] || platform+=',"variant":"v8"'
    descriptors+=('{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"'"$manifest"'","size":'"$manifest_size"',"platform":{'"$platform"'}}')
    loads+=("$(printf '{"Config":"blobs/sha256/%s","RepoTags":["%s:%s-%s"],"Layers":["blobs/sha256/%s"]}' \
      "${config#sha256:}" "$repo" "$tag" "$arch" "${layer#sha256:}")")
  done

  # What the layout names: the one image's manifest, or an index of the images, one per
  # platform.
  local top_type=application/vnd.oci.image.manifest.v1+json top=$manifest top_size=$manifest_size
  if [ ${#descriptors[@]} -gt 1 ]; then
    top_type=application/vnd.oci.image.index.v1+json
    printf '%s' \
      '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",' \
      '"manifests":['"$(IFS=,; echo "${descriptors[*]}")"']}' >"$work/index.json"
    # Old Docker reads manifest.json and knows no platforms: it gets every image, each under
    # the name's tag followed by its architecture (connector:VERSION-arm64).
    printf '[%s]' "$(IFS=,; echo "${loads[*]}")" >"$out/manifest.json"
    top_size=$(size "$work/index.json")
    top=$(blob "$out" "$work/index.json")
  else
    printf '[{"Config":"blobs/sha256/%s","RepoTags":["%s"],"Layers":["blobs/sha256/%s"]}]' \
      "${config#sha256:}" "$name" "${layer#sha256:}" >"$out/manifest.json"
  fi
  printf '%s' \
    '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",' \
    '"manifests":[{"mediaType":"'"$top_type"'",' \
    '"digest":"'"$top"'","size":'"$top_size"',' \
    '"annotations":{"io.containerd.image.name":"'"$name"'",' \
    '"org.opencontainers.image.ref.name":"'"$tag"'"}}]}' \
    >"$out/index.json"
  printf '{"imageLayoutVersion":"1.0.0"}' >"$out/oci-layout"
  printf '%s\n' "$top"
}

bundle() {
  local layout=$1 dir=$2
  shift 2
  command -v python3 >/dev/null || fail "python3 is needed to read the image's JSON"
  [ -f "$layout/oci-layout" ] || fail "$layout is not an OCI image layout"
  mkdir -p "$dir"
  local passed=()
  local v
  for v in "${connector_env[@]}"; do
    if [ -n "${!v+set}" ]; then passed+=("$v=${!v}"); fi
  done
  # Arguments: the layout, the bundle, the number of passed variables, those variables, then
  # the connector's arguments.
  python3 - "$layout" "$dir" "${#passed[@]}" "${passed[@]}" "$@" <<'EOF'
import hashlib, json, os, subprocess, sys

layout, bundle, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
passed, args = sys.argv[4:4 + n], sys.argv[4 + n:]

def blob(d):
    algo, hexd = d.split(":", 1)
    path = os.path.join(layout, "blobs", algo, hexd)
    with open(path, "rb") as f:
        data = f.read()
    if algo != "sha256" or hashlib.sha256(data).hexdigest() != hexd:
        sys.exit(f"image: blob {d} does not match its digest")
    return path, data

# This machine's architecture as images name it.
machine = os.uname().machine
here = {"x86_64": "amd64", "aarch64": "arm64", "arm64": "arm64"}.get(machine, machine)

with open(os.path.join(layout, "index.json")) as f:
    index = json.load(f)
if len(index["manifests"]) != 1:
    sys.exit("image: the layout holds more than one image")
top = index["manifests"][0]
if top.get("mediaType") == "application/vnd.oci.image.index.v1+json":
    # An image for each of several platforms: this machine's.
    images = json.loads(blob(top["digest"])[1])["manifests"]
    platforms = [m.get("platform", {}) for m in images]
    mine = [m for m, p in zip(images, platforms)
            if p.get("os") == "linux" and p.get("architecture") == here]
    if not mine:
        names = ", ".join(p.get("os", "?") + "/" + p.get("architecture", "?") for p in platforms)
        sys.exit(f"image: {layout} holds no image for this machine (linux/{here}), only {names}")
    top = mine[0]
manifest = json.loads(blob(top["digest"])[1])
image = json.loads(blob(manifest["config"]["digest"])[1])
if image.get("architecture") != here:
    sys.exit(f"image: the image in {layout} is for {image.get('architecture')}, "
             f"this machine is {here}")
cfg = image["config"]

rootfs = os.path.join(bundle, "rootfs")
os.makedirs(rootfs)
for layer in manifest["layers"]:
    path, _ = blob(layer["digest"])
    subprocess.run(["tar", "-xzf", path, "-C", rootfs, "--numeric-owner", "--same-owner",
                    "--same-permissions"], check=True)
# Mount points for the host's name files.
for name in ("hosts", "resolv.conf"):
    open(os.path.join(rootfs, "etc", name), "a").close()

uid, _, gid = cfg.get("User", "0").partition(":")
env = {}
for e in cfg.get("Env", []) + passed:
    k, _, v = e.partition("=")
    env[k] = v
ro = ["nosuid", "noexec", "nodev", "ro"]
config = {
    "ociVersion": "1.0.2",
    "process": {
        "terminal": False,
        "user": {"uid": int(uid), "gid": int(gid or uid)},
        "args": cfg.get("Entrypoint", []) + cfg.get("Cmd", []) + args,
        "env": [f"{k}={v}" for k, v in env.items()],
        "cwd": cfg.get("WorkingDir") or "/",
        "capabilities": {k: [] for k in
                         ("bounding", "effective", "inheritable", "permitted", "ambient")},
        "rlimits": [{"type": "RLIMIT_NOFILE", "hard": 4096, "soft": 4096}],
        "noNewPrivileges": True,
    },
    "root": {"path": "rootfs", "readonly": True},
    "hostname": "connector",
    "mounts": [
        {"destination": "/proc", "type": "proc", "source": "proc"},
        {"destination": "/dev", "type": "tmpfs", "source": "tmpfs",
         "options": ["nosuid", "strictatime", "mode=755", "size=65536k"]},
        {"destination": "/dev/pts", "type": "devpts", "source": "devpts",
         "options": ["nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620"]},
        {"destination": "/dev/shm", "type": "tmpfs", "source": "shm",
         "options": ["nosuid", "noexec", "nodev", "mode=1777", "size=65536k"]},
        {"destination": "/tmp", "type": "tmpfs", "source": "tmpfs",
         "options": ["nosuid", "nodev", "mode=1777", "size=65536k"]},
        {"destination": "/etc/hosts", "type": "bind", "source": "/etc/hosts",
         "options": ["rbind"] + ro},
        {"destination": "/etc/resolv.conf", "type": "bind", "source": "/etc/resolv.conf",
         "options": ["rbind"] + ro},
    ],
    "linux": {
        # No network namespace: the host's network, loopback included.
        "namespaces": [{"type": t} for t in ("pid", "ipc", "uts", "mount")],
        "maskedPaths": ["/proc/acpi", "/proc/asound", "/proc/kcore", "/proc/keys",
                        "/proc/latency_stats", "/proc/timer_list", "/proc/timer_stats",
                        "/proc/sched_debug", "/proc/scsi", "/sys/firmware"],
        "readonlyPaths": ["/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys",
                          "/proc/sysrq-trigger"],
    },
}
secrets = os.environ.get("IMAGE_SECRETS")
if secrets:
    config["mounts"].append({"destination": "/run/secrets/connector", "type": "bind",
                             "source": os.path.realpath(secrets), "options": ["rbind"] + ro})
with open(os.path.join(bundle, "config.json"), "w") as f:
    json.dump(config, f, indent=1)
EOF
}

run() {
  local layout=$1
  shift
  [ "$(id -u)" -eq 0 ] || fail "running the image with runc needs root"
  command -v runc >/dev/null || fail "runc is not installed (scripts/install-deps.sh test)"
  local dir id
  dir=$(mktemp -d)
  id=${IMAGE_CONTAINER_ID:-connector-$$-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')}
  # shellcheck disable=SC2064
  trap "runc delete -f '$id' >/dev/null 2>&1 || true; rm -rf '$dir'" EXIT
  bundle "$layout" "$dir" "$@"
  runc run --bundle "$dir" "$id" </dev/null &
  local pid=$! status signalled
  trap 'signalled=1; runc kill "$id" TERM 2>/dev/null || true' TERM
  trap 'signalled=1; runc kill "$id" INT 2>/dev/null || true' INT
  # A trapped signal ends wait early (with 128 + the signal): then wait again, for runc's own
  # status, which is the connector's.
  while :; do
    signalled=0
    status=0
    wait "$pid" || status=$?
    [ "$signalled" -eq 1 ] || break
  done
  exit "$status"
}

case "${1:-}" in
  bundle)
    [ $# -ge 3 ] || fail "usage: $0 bundle LAYOUT BUNDLE [ARG...]"
    shift
    bundle "$@"
    ;;
  run)
    [ $# -ge 2 ] || fail "usage: $0 run LAYOUT [ARG...]"
    shift
    run "$@"
    ;;
  -h | --help | "")
    sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'
    [ $# -ge 1 ] || exit 2
    ;;
  *)
    [ $# -ge 2 ] ||
      fail "usage: $0 BINARY [BINARY...] OUTDIR | bundle LAYOUT BUNDLE [ARG...] | run LAYOUT [ARG...]"
    build "$@"
    ;;
esac
