#!/bin/sh
# One machine of the test fleet. Run in fresh mount, UTS and PID namespaces:
#   unshare --mount --uts --pid --fork --kill-child --mount-proc sh machine.sh DIR NAME ADDRESS SHARED
# DIR holds the machine's files: up/ and wk/ (its writes to the root), opt/ run/ tmp/ (mounted
# at those paths), roothome/ (its /root; DIR/root is where its root is put together),
# machine-id and hosts. Its root is a copy-on-write view of this
# root; its sshd listens on ADDRESS:22. A shell stays PID 1: it reaps orphans, and it makes
# the machine's service manager read as systemd. SHARED (sshd_config, keys, the systemctl
# stand-in) is mounted read-only at /etc/orvex-fleet.
set -e
d=$1 name=$2 address=$3 shared=$4 R=$1/root
mkdir -p "$R" "$d/up" "$d/wk"
mount -t overlay overlay -o "lowerdir=/,upperdir=$d/up,workdir=$d/wk" "$R"
hostname "$name"
echo "$name" >"$R/etc/hostname"
cp "$d/machine-id" "$R/etc/machine-id"
mkdir -p "$R/var/lib/dbus"
rm -f "$R/var/lib/dbus/machine-id"
cp "$d/machine-id" "$R/var/lib/dbus/machine-id"
cp "$d/hosts" "$R/etc/hosts"
rm -f "$R/usr/bin/systemctl"
cp "$shared/systemctl" "$R/usr/bin/systemctl"
mount --rbind /dev "$R/dev"
mount --rbind /sys "$R/sys"
mount -t proc proc "$R/proc"
for m in opt run tmp; do
  mkdir -p "$d/$m"
  mount --bind "$d/$m" "$R/$m"
done
mkdir -p "$d/roothome"
mount --bind "$d/roothome" "$R/root"
chmod 1777 "$R/tmp"
chmod 700 "$R/root"
mkdir -p "$R/run/sshd" "$R/run/systemd/system" "$R/etc/orvex-fleet"
mkdir -m 1777 "$R/run/lock"
mount --bind "$shared" "$R/etc/orvex-fleet"
mount -o remount,bind,ro "$R/etc/orvex-fleet"
exec chroot "$R" /bin/sh -c "/usr/sbin/sshd -D -e -f /etc/orvex-fleet/sshd_config -o ListenAddress=$address & wait"
