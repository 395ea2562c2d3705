# shellcheck shell=sh
# $root is package_test.sh's.
# shellcheck disable=SC2154
# Sourced by package_test.sh once the packages are installed into $root: runs the installed
# server under this machine's systemd with the packaged unit, then stops it. The unit is the
# packaged one with the test's own name, state directory and configuration, and the server is
# copied to /run, where the unit's sandbox (a dynamic user, /home and /root hidden) can reach it.

# package_test.sh's clean-up stops and removes the unit and these directories on every way out.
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
systemctl stop "$unit"
result=$(systemctl show -p Result --value "$unit")
[ "$result" = success ] || fail "the service stopped with result $result"
echo "clx-server ran as a systemd service and stopped cleanly"
