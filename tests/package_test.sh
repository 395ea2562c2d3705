#!/bin/sh
# The Debian packages, made from the build with CPack and installed by dpkg into a throwaway root
# whose package database is this machine's, so that their Depends are checked against what a
# Debian machine with the project's packages really has and the maintainer scripts run.
#
#   package_test.sh install BUILD   install, run the installed client, upgrade, remove, purge
#   package_test.sh service BUILD   start the installed server as a systemd service
#
# Exit status 77 means skipped (the reason on standard output).
set -eu

mode=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d "$build/package-test.XXXXXX")
# package_service.sh, sourced below, sets unit, state and runtime.
cleanup() {
  if [ -n "${unit:-}" ]; then
    systemctl stop "$unit" >/dev/null 2>&1 || true
    rm -f "/run/systemd/system/$unit"
    systemctl daemon-reload >/dev/null 2>&1 || true
    rm -rf "${runtime:?}" "/var/lib/${state:?}" "/var/lib/private/$state"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "dpkg installs into a root directory only as root"
command -v dpkg-deb >/dev/null || skip "no dpkg on this machine"

# Package.
(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" || true; fail "cpack"; }
client_deb=$(ls "$work"/packages/calyxa_*.deb)
server_deb=$(ls "$work"/packages/calyxa-server_*.deb 2>/dev/null || true)

# What the client package holds and needs.
dpkg-deb -c "$client_deb" >"$work/client.list"
for path in ./usr/bin/clx ./usr/share/man/man1/clx.1.gz; do
  grep -q " $path\$" "$work/client.list" || fail "calyxa lacks $path"
done
depends=$(dpkg-deb -f "$client_deb" Depends)
for library in libc6 libbz2-1.0 libuuid1; do
  echo "$depends" | grep -q "$library" || fail "calyxa does not depend on $library: $depends"
done

# A throwaway root that knows this machine's packages.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-confold "$@" >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" || true; fail "dpkg $*"; }
}
debs="$client_deb $server_deb"
# shellcheck disable=SC2086
dpkg_root -i $debs

if [ "$mode" = service ]; then
  [ -n "$server_deb" ] || skip "no clx-server in this build"
  [ -d /run/systemd/system ] || skip "systemd is not running on this machine"
  # shellcheck source=tests/package_service.sh
  . "$(dirname "$0")/package_service.sh"
  exit 0
fi

# The installed server's unit starts the installed program, and its configuration names the
# installed bundle, which the installed client's key verifies.
if [ -n "$server_deb" ]; then
  grep -q "^ExecStart=/usr/bin/clx-server " "$root/usr/lib/systemd/system/clx-server.service" ||
    fail "the unit does not start /usr/bin/clx-server"
  grep -qx "bundles=/usr/share/calyxa/bundles" "$root/etc/calyxa/clx-server.cfg" ||
    fail "the configuration does not name the installed bundles"
  bundle=$root/usr/share/calyxa/bundles/Core_a2.clx
  [ ! -f "$build/keys/core-signing.pub" ] || [ ! -f "$bundle" ] ||
    "$root/usr/bin/clx-bundle" verify --public "$build/keys/core-signing.pub" "$bundle" >/dev/null ||
    fail "the installed bundle does not verify with the build's key"
  grep -qx /etc/calyxa/clx-server.cfg "$root/var/lib/dpkg/info/calyxa-server.conffiles" ||
    fail "the configuration is no conffile"
  # systemd finds nothing to complain of in the unit (here pointed at the installed program
  # inside the throwaway root).
  if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/unit"
    sed "s|^ExecStart=/usr/bin/clx-server|ExecStart=$root/usr/bin/clx-server|" \
      "$root/usr/lib/systemd/system/clx-server.service" >"$work/unit/clx-server.service"
    verdict=$(systemd-analyze verify "$work/unit/clx-server.service" 2>&1 || echo failed)
    [ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
  fi
fi

# The installed client, in a volunteer's directory, with every server at loopback.
volunteer=$root/home/volunteer/calyxa
registry=$root/var/lib/calyxa/registry
mkdir -p "$volunteer" "$registry/HKEY_LOCAL_MACHINE/Software/Zorquell/Calyxa" "$work/temp"
printf 'REG_BINARY\n0123456789abcdef\n' \
  >"$registry/HKEY_LOCAL_MACHINE/Software/Zorquell/Calyxa/UserID"
cat >"$volunteer/client.cfg" <<EOF
[settings]
username=volunteer
team=0
passkey=
asknet=no
machineid=1

[http]
active=no
host=127.0.0.1
port=9
usereg=no

[servers]
primary_host=127.0.0.1
primary_port=9
secondary_host=127.0.0.1
secondary_port=9
statistics_base=http://127.0.0.1:9
project_base=http://127.0.0.1:9
EOF
(cd "$volunteer" && CALYXA_REGISTRY=$registry TEMP=$work/temp timeout 60 \
  "$root/usr/bin/clx" -queueinfo </dev/null >"$work/queueinfo.out" 2>&1) ||
  { cat "$work/queueinfo.out" || true; fail "the installed clx -queueinfo"; }
grep -q "Executable: $root/usr/bin/clx" "$work/queueinfo.out" || fail "not the installed clx"
grep -q "^00 \*EMPTY" "$work/queueinfo.out" ||
  { cat "$work/queueinfo.out" || true; fail "no queue listed"; }
if [ ! -s "$volunteer/queue.dat" ] || [ ! -d "$volunteer/work" ]; then
  fail "no queue or work directory"
fi

# Set up as a service the way the README says: the installed program linked into the directory
# and configured from there (user name, team and passkey kept, then yes to the service). The
# unit runs the link in that directory, so the service works where the volunteer's files are.
ln -s "$root/usr/bin/clx" "$volunteer/clx"
mkdir -p "$work/units"
(cd "$volunteer" && { printf '\n\n\nyes\n'; yes '' | head -40; } |
  CALYXA_REGISTRY=$registry CALYXA_UNIT_DIR=$work/units TEMP=$work/temp timeout 60 \
  ./clx -configonly >"$work/configure.out" 2>&1) ||
  { cat "$work/configure.out" || true; fail "the installed clx -configonly"; }
service_unit=$(find "$work/units" -maxdepth 1 -name '*.service' 2>/dev/null | head -1)
[ -n "$service_unit" ] || { cat "$work/configure.out" || true; fail "no service unit written"; }
if ! grep -qx "ExecStart=\"$volunteer/./clx\" -svcstart" "$service_unit" ||
  ! grep -qx "WorkingDirectory=$volunteer" "$service_unit"; then
  cat "$service_unit" || true
  fail "the service unit does not run the client in its directory"
fi

# The volunteer's and the operator's files before the package goes away.
echo "unit data" >"$volunteer/work/wudata_00.dat"
if [ -n "$server_deb" ]; then
  sed -i "1i Edited by the operator." "$root/etc/calyxa/clx-server.cfg"
  mkdir -p "$root/var/lib/clx-server"
  echo "database" >"$root/var/lib/clx-server/clx-server.db"
fi
kept() {
  (cd "$root" && find home var/lib/calyxa var/lib/clx-server etc/calyxa -type f 2>/dev/null |
    grep -v '^var/lib/dpkg' | sort | xargs -r md5sum)
}
kept >"$work/kept.before"

# Installing again (an upgrade to the same version) keeps them, and so do removal and purge.
# shellcheck disable=SC2086
dpkg_root -i $debs
kept >"$work/kept.reinstalled"
cmp -s "$work/kept.before" "$work/kept.reinstalled" ||
  { diff "$work/kept.before" "$work/kept.reinstalled" || true; fail "reinstalling changed them"; }
packages="calyxa"
[ -z "$server_deb" ] || packages="calyxa calyxa-server"
# shellcheck disable=SC2086
dpkg_root -r $packages
[ ! -e "$root/usr/bin/clx" ] || fail "clx is still installed"
kept >"$work/kept.removed"
cmp -s "$work/kept.before" "$work/kept.removed" ||
  { diff "$work/kept.before" "$work/kept.removed" || true; fail "removal changed these files"; }
# shellcheck disable=SC2086
dpkg_root -P $packages
kept | grep -v ' etc/calyxa/' >"$work/kept.purged"
grep -v ' etc/calyxa/' "$work/kept.before" | cmp -s - "$work/kept.purged" ||
  { diff "$work/kept.before" "$work/kept.purged" || true; fail "purging changed these files"; }
echo "packages install, run, upgrade and go without touching the volunteer's files"
