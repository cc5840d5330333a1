# Shared by release/build and release/debian-root (sourced, not run).
# The cache: downloaded sources, Debian roots and intermediate builds survive between runs in
# $ORVEX_RELEASE_CACHE (default: .cache/release/ in the source tree, which git ignores).
# Every cached output is written under a temporary name and renamed when complete, so a run
# that was interrupted redoes that step instead of using half of it.

[ "$(id -u)" = 0 ] || { echo "release: run as root (debootstrap needs it)" >&2; exit 1; }
release_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${ORVEX_RELEASE_CACHE:-$release_root/.cache/release}
mkdir -p "$cache"

log() { printf '[release %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

# The Debian mirror the machine already uses (its deb.debian.org-style ".../debian" URI), so
# that no other host needs to be reachable; ORVEX_DEBIAN_MIRROR overrides it.
debian_mirror() {
  if [ -n "${ORVEX_DEBIAN_MIRROR:-}" ]; then
    printf '%s\n' "$ORVEX_DEBIAN_MIRROR"
    return
  fi
  local found
  found=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -v '^[[:space:]]*#' | grep -o -E 'https?://[^ ]+/debian/?( |$)' | head -n1 | tr -d ' ')
  printf '%s\n' "${found:-http://deb.debian.org/debian}" | sed 's:/$::'
}

# cached OUTPUT COMMAND [ARGS...]: unless OUTPUT exists, runs COMMAND ARGS... OUTPUT.partial
# (a fresh path) and renames the result to OUTPUT once the command succeeded. Callers that
# want the same OUTPUT at once take turns: the later ones find it made.
cached() {
  local output=$1 lock
  shift
  exec {lock}>"$output.lock"
  flock "$lock"
  if [ -e "$output" ]; then
    log "cached: ${output#"$cache"/}"
  else
    log "building: ${output#"$cache"/}"
    rm -rf "$output.partial"
    "$@" "$output.partial"
    mv "$output.partial" "$output"
  fi
  exec {lock}>&-
}

# debootstrap_into SUITE PACKAGES DIR: a minbase Debian root with the comma-separated extra
# packages. Runs in a private mount namespace, so the /proc and /sys that debootstrap mounts
# inside the root never show on the host.
debootstrap_into() {
  local suite=$1 packages=$2 dir=$3
  unshare --mount --propagation private \
    debootstrap --variant=minbase ${packages:+--include="$packages"} "$suite" "$dir" "$(debian_mirror)" \
    >"$dir.log" 2>&1 || {
    tail -n 30 "$dir.log" >&2
    return 1
  }
  rm -f "$dir.log"
  rm -rf "$dir/var/cache/apt/archives/"*.deb "$dir/var/lib/apt/lists/"*_Packages
}
