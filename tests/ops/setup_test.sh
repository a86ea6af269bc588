#!/usr/bin/env bash
# scripts/setup on a system where Debian's v2ray package is installed as its
# maintainer scripts leave it (service enabled, SysV links in place): the
# first run leaves the service disabled the way systemctl reads it, the
# second changes nothing. The system is a folder of ours (KOLV_SETUP_ROOT),
# made from the package's own files by the package's own tools.
set -euo pipefail
setup=$1
skip() { echo "skipped: $*"; exit 77; }
# The system's tools, also for a normal user, whose PATH may lack sbin; in
# our own folder they need no root.
PATH=$PATH:/usr/sbin:/sbin
for tool in systemctl update-rc.d deb-systemd-helper; do
  command -v "$tool" >/dev/null || skip "no $tool on this machine (systemd and its Debian tools are not installed)"
done
[ -f /lib/systemd/system/v2ray.service ] && [ -f /etc/init.d/v2ray ] || skip "the v2ray package is not installed"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kolv-setup-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
mkdir -p "$root/lib/systemd/system" "$root/etc/init.d" "$root/etc/systemd/system" "$root/var/lib/systemd"
cp /lib/systemd/system/v2ray.service "$root/lib/systemd/system/"
cp /etc/init.d/v2ray "$root/etc/init.d/"
# What v2ray's postinst does at install.
DPKG_ROOT=$root update-rc.d v2ray defaults >/dev/null
DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=v2ray deb-systemd-helper enable v2ray.service >/dev/null
state() { systemctl --root="$root" is-enabled v2ray.service 2>/dev/null || true; }
[ "$(state)" = enabled ] || { echo "the installed state is not enabled: $(state)"; exit 1; }

snapshot() {
  (cd "$root" && find . -printf '%p %y %m %l\n' | sort && find . -type f -exec md5sum {} + | sort)
}
fail=0
KOLV_SETUP_ROOT=$root "$setup" >"$tmp/first" 2>&1 || { echo "first run failed:"; cat "$tmp/first"; exit 1; }
got=$(state)
[ "$got" = disabled ] || { echo "after the first run: $got"; fail=1; }
if compgen -G "$root/etc/rc[2-5].d/S*" >/dev/null; then
  echo "SysV start links stay:"; ls "$root"/etc/rc[2-5].d/; fail=1
fi
if [ -e "$root/etc/systemd/system/multi-user.target.wants/v2ray.service" ]; then
  echo "the multi-user.target link stays"; fail=1
fi
before=$(snapshot)
KOLV_SETUP_ROOT=$root "$setup" >"$tmp/second" 2>&1 || { echo "second run failed:"; cat "$tmp/second"; exit 1; }
[ ! -s "$tmp/second" ] || { echo "the second run said:"; cat "$tmp/second"; fail=1; }
[ "$(snapshot)" = "$before" ] || { echo "the second run changed the system:"; diff <(echo "$before") <(snapshot) || true; fail=1; }
[ "$(state)" = disabled ] || { echo "after the second run: $(state)"; fail=1; }
exit $fail
