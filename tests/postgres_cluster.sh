#!/bin/sh
# A PostgreSQL cluster of the tests' own: made with initdb in a fresh directory under /tmp, run
# as the postgres system user when started by root (PostgreSQL refuses to run as root), reached
# only through a Unix socket in that directory, so that no port is taken and no system-wide
# cluster or service is used.
#
#   tests/postgres_cluster.sh start WHERE [PID]
#                                           makes and starts one; writes its socket directory
#                                           into the file WHERE (an empty file: no PostgreSQL
#                                           programs on this machine, and the tests skip); with
#                                           PID, it is stopped and removed once that process has
#                                           ended, however it ended
#   tests/postgres_cluster.sh stop WHERE    stops the cluster WHERE names and removes it
set -eu

command=${1:?usage: postgres_cluster.sh start|stop WHERE}
where=${2:?usage: postgres_cluster.sh start|stop WHERE}

bindir=""
for candidate in "$(pg_config --bindir 2>/dev/null || true)" /usr/lib/postgresql/*/bin; do
  if [ -n "$candidate" ] && [ -x "$candidate/initdb" ] && [ -x "$candidate/pg_ctl" ]; then
    bindir=$candidate
  fi
done

# Runs a PostgreSQL program as the user that may run the server.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "$command" in
  start)
    if [ -z "$bindir" ]; then
      : >"$where"
      echo "postgres_cluster: no initdb found (Debian's postgresql-15 package); the tests skip"
      exit 0
    fi
    dir=$(mktemp -d /tmp/clx-pg-XXXXXX)
    [ "$(id -u)" -ne 0 ] || chown postgres "$dir"
    chmod 0755 "$dir"
    if ! as_owner "$bindir/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C \
      --no-sync >"$dir/initdb.log" 2>&1; then
      cat "$dir/initdb.log"
      rm -rf "$dir"
      exit 1
    fi
    # The tests kill servers, never this machine: no sync is needed for what they check. A
    # benchmark asks for it (CLX_POSTGRES_FSYNC=on), so that a commit costs what it costs.
    fsync=${CLX_POSTGRES_FSYNC:-off}
    if ! as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-k $dir -c listen_addresses= -c fsync=$fsync -c max_connections=300" start \
      >/dev/null; then
      cat "$dir/server.log"
      rm -rf "$dir"
      exit 1
    fi
    echo "$dir" >"$where"
    if [ -n "${3:-}" ]; then
      owner=$3
      (
        while kill -0 "$owner" 2>/dev/null; do sleep 1; done
        sh "$0" stop "$where"
      ) </dev/null >/dev/null 2>&1 &
    fi
    ;;
  stop)
    dir=$(cat "$where" 2>/dev/null || true)
    rm -f "$where"
    case "$dir" in
      /tmp/clx-pg-*)
        as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
        rm -rf "$dir"
        ;;
    esac
    ;;
  *)
    echo "usage: postgres_cluster.sh start|stop WHERE" >&2
    exit 2
    ;;
esac
