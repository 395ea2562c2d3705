# shellcheck shell=sh disable=SC2034,SC2154
# Sourced by package_test.sh once the packages are installed into $root: runs the installed
# server and then the installed client under this machine's systemd with their packaged units,
# and stops them. Each unit is the packaged one with the test's own name, directory and
# configuration, and the program is copied to /run, where the unit's sandbox can reach it.

# package_test.sh's clean-up stops and removes these units and directories on every way out.
units="clx-server-package-test.service calyxa-package-test.service"
states="clx-server-package-test calyxa-package-test"

# The server, with the packaged unit's sandbox and a dynamic account (this machine has no
# clx-server account of its own).
unit=clx-server-package-test.service
state=clx-server-package-test
runtime=/run/$state
mkdir -p "$runtime"
cp "$root/usr/bin/clx-server" "$runtime/clx-server"
cat >"$runtime/clx-server.conf" <<CONF
[server]
database=/var/lib/$state/clx-server.db
bundles=$runtime
port_file=/var/lib/$state/port

[listen]
address=127.0.0.1
port=0
roles=all

CONF
chmod -R a+rX "$runtime"
packaged=$root/usr/lib/systemd/system/clx-server.service
[ -f "$packaged" ] || packaged=$root/lib/systemd/system/clx-server.service
[ -f "$packaged" ] || fail "no clx-server.service in the package"
sed -e "s|^ExecStart=.*|ExecStart=$runtime/clx-server run --config $runtime/clx-server.conf|" \
    -e "s|^StateDirectory=.*|StateDirectory=$state|" \
    -e "s|^WorkingDirectory=.*|WorkingDirectory=/var/lib/$state|" \
    -e "s|^User=.*|DynamicUser=yes|" -e "/^Group=/d" \
    "$packaged" >"/run/systemd/system/$unit"
systemctl daemon-reload
systemctl start "$unit" || { systemctl status "$unit" || true; fail "start"; }
tries=0
while [ ! -s "/var/lib/$state/port" ] && [ $tries -lt 300 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
port=$(cat "/var/lib/$state/port" 2>/dev/null || true)
[ -n "$port" ] || { journalctl -u "$unit" --no-pager | tail -20; fail "no port"; }
systemctl is-active --quiet "$unit" || { fail "the service is not active"; }
curl -fsS "http://127.0.0.1:$port/stats.html" >/dev/null ||
  { fail "the service does not answer"; }

# The client, in a directory of its own with the packaged unit: it reports itself ready
# (Type=notify) and running, and stops cleanly. It works against the server above.
client_unit=calyxa-package-test.service
client_state=calyxa-package-test
client_dir=/run/$client_state
mkdir -p "$client_dir"
cp "$root/usr/bin/clx" "$client_dir/clx"
cat >"$client_dir/client.cfg" <<CONF
[settings]
username=packaged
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
primary_port=$port
secondary_host=127.0.0.1
secondary_port=9
statistics_base=http://127.0.0.1:$port
project_base=http://127.0.0.1:$port

CONF
packaged=$root/usr/lib/systemd/system/calyxa.service
[ -f "$packaged" ] || fail "no calyxa.service in the package"
# This machine has no calyxa account: the test's copy runs as root, in its own directory.
sed -e "s|/var/lib/calyxa|$client_dir|g" -e "s|^User=.*|User=root|" -e "/^Group=/d" \
    "$packaged" >"/run/systemd/system/$client_unit"
systemctl daemon-reload
systemctl start "$client_unit" || { systemctl status "$client_unit" || true; fail "start calyxa"; }
systemctl is-active --quiet "$client_unit" || fail "the client's service is not active"
[ "$(systemctl show -p StatusText --value "$client_unit")" = Running ] ||
  fail "the client's service does not report itself running"
systemctl stop "$client_unit"
result=$(systemctl show -p Result --value "$client_unit")
[ "$result" = success ] || fail "the client's service stopped with result $result"

systemctl stop "$unit"
result=$(systemctl show -p Result --value "$unit")
[ "$result" = success ] || fail "the service stopped with result $result"
echo "clx-server and clx ran as systemd services with their packaged units and stopped cleanly"
