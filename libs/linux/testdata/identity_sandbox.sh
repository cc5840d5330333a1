#!/bin/bash
# Builds a small host inside private mount, network and UTS namespaces and runs the
# identity probe there. Run as: unshare --mount --net --uts --fork bash identity_sandbox.sh \
#   PROBE SCENARIO EXPECTED_INPUT
# PROBE is the test program; SCENARIO is shell code using the helpers below; the script
# prints "expected=" with the SHA-256 of EXPECTED_INPUT and the probe's own line.
set -euo pipefail
exec 2>&1  # the caller shows whatever went wrong from standard output
probe=$1 scenario=$2 expected_input=$3

# Nothing done here may reach the host's mounts; scratch space is a tmpfs on a fresh
# temporary directory, removed on the way out.
mount --make-rprivate /
scratch=$(mktemp -d)
trap 'umount -l "$scratch"; rmdir "$scratch"' EXIT
mount -t tmpfs tmpfs "$scratch"

# Makes DIR writable through an overlay whose changes live in this namespace's tmpfs.
writable() {
  local dir=$1 name=${1//\//_}
  mkdir -p "$scratch/$name/upper" "$scratch/$name/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$scratch/$name/upper,workdir=$scratch/$name/work" "$dir"
}
writable /etc
if [[ -d /var/lib/dbus ]]; then writable /var/lib/dbus; else writable /var/lib && mkdir /var/lib/dbus; fi
rm -f /var/lib/dbus/machine-id /etc/machine-id

var_id() { printf %s "$1" >/var/lib/dbus/machine-id; }
etc_id() { printf %s "$1" >/etc/machine-id; }
host() { printf %s "$1" >/proc/sys/kernel/hostname; }
# veth NAME MAC PEER_MAC NET: an Ethernet link with address NET.10/24; its peer NAME-gw stays bare.
veth() {
  ip link add "$1" address "$2" type veth peer name "$1-gw" address "$3"
  ip link set "$1" up
  ip link set "$1-gw" up
  ip addr add "$4.10/24" dev "$1"
}
default_via() { ip route replace default via "$2.1" dev "$1" onlink; }
# A point-to-point link without a hardware address.
tun() {
  ip tuntap add dev "$1" mode tun
  ip link set "$1" up
  ip addr add "$2.10/24" dev "$1"
}

ip link set lo up
host orvex-test-host
eval "$scenario"

echo "expected=$(printf %s "$expected_input" | sha256sum | cut -d' ' -f1)"
ORVEX_IDENTITY_PROBE_OUT="$scratch/probe.out" "$probe" --gtest_filter='MachineIdentityProbe.*' \
  >"$scratch/probe.log" 2>&1 || { cat "$scratch/probe.log"; exit 1; }
cat "$scratch/probe.out"
