#!/bin/sh
# The Debian packages, made from the build with CPack and installed by dpkg into a throwaway root
# whose package database is this machine's, so that their Depends are checked against what a
# Debian machine with the project's packages really has and the maintainer scripts run.
#
#   package_test.sh install BUILD   install, check the accounts and directories the packages make,
#                                   run the packaged client as its account against the installed
#                                   server on loopback, upgrade, remove, purge
#   package_test.sh service BUILD   start the installed server and client as systemd services
#
# Exit status 77 means skipped (the reason on standard output).
set -eu

mode=$1
build=$(cd "$2" && pwd)
# Under the temporary directory, which every account can reach: the packaged client runs as its
# own account inside the throwaway root.
work=$(mktemp -d "${TMPDIR:-/tmp}/clx-package-test.XXXXXX")
chmod 755 "$work"
cleanup() {
  if [ -n "${server_pid:-}" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  for unit in ${units:-}; do
    systemctl stop "$unit" >/dev/null 2>&1 || true
    rm -f "/run/systemd/system/$unit"
  done
  if [ -n "${units:-}" ]; then
    systemctl daemon-reload >/dev/null 2>&1 || true
    for state in ${states:-}; do
      rm -rf "/run/$state" "/var/lib/$state" "/var/lib/private/$state"
    done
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
for path in ./usr/bin/clx ./usr/share/man/man1/clx.1.gz ./usr/sbin/calyxa-config \
  ./usr/share/man/man8/calyxa-config.8.gz \
  ./usr/lib/systemd/system/calyxa.service ./usr/lib/sysusers.d/calyxa.conf \
  ./usr/lib/tmpfiles.d/calyxa.conf; do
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

# The accounts and directories the packages make, inside the throwaway root.
account() {
  awk -F: -v name="$1" '$1 == name { print $3 ":" $4 ":" $6 }' "$root/etc/passwd" 2>/dev/null
}
owner() {
  stat -c %u:%g "$1"
}
client_account=$(account calyxa)
[ -n "$client_account" ] || fail "no account calyxa"
[ "${client_account##*:}" = /var/lib/calyxa ] || fail "calyxa's home is not /var/lib/calyxa"
client_ids=${client_account%:*}
[ "$(owner "$root/var/lib/calyxa")" = "$client_ids" ] || fail "/var/lib/calyxa is not calyxa's"
[ "$(readlink "$root/var/lib/calyxa/clx")" = /usr/bin/clx ] ||
  fail "no link to /usr/bin/clx in /var/lib/calyxa"
grep -q "sudo calyxa-config" "$work/dpkg.log" || fail "postinst does not say how to configure"
if [ -n "$server_deb" ]; then
  server_account=$(account clx-server)
  [ -n "$server_account" ] || fail "no account clx-server"
  [ "$(owner "$root/var/lib/clx-server")" = "${server_account%:*}" ] ||
    fail "/var/lib/clx-server is not clx-server's"
  grep -q "clx-server run --config /etc/calyxa/clx-server.cfg" "$work/dpkg.log" ||
    { cat "$work/dpkg.log"; fail "postinst does not say how to start the server without systemd"; }
fi
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/unit"
  sed -e "s|^ExecStart=/var/lib/calyxa/clx|ExecStart=$root/usr/bin/clx|" \
    "$root/usr/lib/systemd/system/calyxa.service" >"$work/unit/calyxa.service"
  verdict=$(systemd-analyze verify --man=no "$work/unit/calyxa.service" 2>&1 || echo failed)
  [ -z "$verdict" ] || fail "systemd-analyze verify calyxa.service: $verdict"
fi

# The packaged client, configured in its directory as its own account, runs a unit of the
# installed reference core against the installed server on loopback (single copies: one
# volunteer forms no quorum).
if [ -n "$server_deb" ]; then
  mkdir -p "$work/server"
  "$root/usr/bin/clx-server" run --database "$work/server/clx-server.db" \
    --bundles "$root/usr/share/calyxa/bundles" --listen 127.0.0.1:0 \
    --port-file "$work/server/port" --log "$work/server/log" --unit-size 8 --unit-sweeps 200 \
    --unit-thermalisation 20 --unit-interval 10 --replicate no 2>"$work/server/err" &
  server_pid=$!
  tries=0
  while [ ! -s "$work/server/port" ] && [ $tries -lt 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  port=$(cat "$work/server/port" 2>/dev/null || true)
  [ -n "$port" ] || { cat "$work/server/err" || true; fail "the installed server did not start"; }
  home=$root/var/lib/calyxa
  as_client() {
    (cd "$home" && setpriv --reuid="${client_ids%:*}" --regid="${client_ids#*:}" --clear-groups \
      env HOME="$home" TEMP="$home/tmp" CALYXA_REGISTRY="$home/registry" \
      CALYXA_WAIT_DIVISOR=100 timeout 120 "$root/usr/bin/clx" "$@")
  }
  as_client_sh() {
    setpriv --reuid="${client_ids%:*}" --regid="${client_ids#*:}" --clear-groups sh -c "$1"
  }
  as_client_sh "mkdir -p '$home/tmp' && printf '[servers]\nprimary_host=127.0.0.1\nprimary_port=$port\nsecondary_host=127.0.0.1\nsecondary_port=9\nstatistics_base=http://127.0.0.1:$port\nproject_base=http://127.0.0.1:$port\n\n' >'$home/client.cfg'"
  { printf 'packaged\n0\n\nno\n'; yes '' | head -40; } | as_client -configonly \
    >"$work/packaged-configure.out" 2>&1 ||
    { cat "$work/packaged-configure.out" || true; fail "clx -configonly as calyxa"; }
  grep -qx "username=packaged" "$home/client.cfg" ||
    { cat "$home/client.cfg" || true; fail "the dialogue did not configure the client"; }
  as_client -oneunit </dev/null >"$work/packaged-run.out" 2>&1 ||
    { cat "$work/packaged-run.out" || true; fail "the packaged client's unit"; }
  credited=$("$root/usr/bin/clx-server" status --database "$work/server/clx-server.db" |
    awk '/^results credited/ { print $NF }')
  [ "$credited" = 1 ] ||
    { tail -30 "$work/packaged-run.out" || true; fail "the packaged client's result was not credited"; }
  # `clx-server status` without flags reads the packaged configuration: shown in a mount
  # namespace of its own whose /etc holds only that file (naming this test's database), where
  # the machine lets the test make one.
  sed "s|^database=.*|database=$work/server/clx-server.db|" "$root/etc/calyxa/clx-server.cfg" \
    >"$work/server/packaged.cfg"
  if unshare -m true 2>/dev/null; then
    # shellcheck disable=SC2016
    status=$(unshare -m sh -c 'mount -t tmpfs packaged /etc && mkdir /etc/calyxa &&
      cp "$1" /etc/calyxa/clx-server.cfg && "$2" status' sh "$work/server/packaged.cfg" \
      "$root/usr/bin/clx-server" 2>&1 || true)
    echo "$status" | grep -q "^results credited *1$" ||
      { echo "$status"; fail "clx-server status does not read the packaged configuration"; }
  fi
  for file in queue.dat CLXlog.txt work; do
    [ "$(owner "$home/$file")" = "$client_ids" ] || fail "the packaged client's $file is not calyxa's"
  done
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=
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
if ! grep -qx "ExecStart=\"$volunteer/clx\" -svcstart" "$service_unit" ||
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
