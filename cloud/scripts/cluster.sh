#!/usr/bin/env bash
# Starts and stops the cloud stand-in: a throw-away PostgreSQL cluster holding the cloud schema and
# server functions, and the REST gateway (kovrinda-cloud) in front of it.
#
#   cluster.sh start <dir> --gateway <kovrinda-cloud> [--schema <file.sql>]... [--no-control]
#   cluster.sh stop <dir>
#
# start loads cloud/sql/[0-9]*.sql, then the schema files: the build's generated <build>/cloud/schema.sql
# for the real tables, or a test schema (without --schema: cloud/sql/schema.sql if one was put there),
# starts the gateway on a free loopback port and writes <dir>/cloud.env for the tests. PostgreSQL listens
# on a unix socket in its own private folder only, never on TCP. As root the cluster runs as the
# `postgres` system user (PostgreSQL refuses root). stop ends both processes and removes <dir>; it is
# safe to call when nothing runs.
set -Eeuo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sql_dir=$(cd "$here/../sql" && pwd)

die() { echo "cluster.sh: $*" >&2; exit 1; }

pg_bindir() {
  local dir
  if command -v pg_config >/dev/null 2>&1; then
    dir=$(pg_config --bindir)
    if [ -x "$dir/initdb" ]; then echo "$dir"; return; fi
  fi
  for dir in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$dir/initdb" ]; then echo "$dir"; return; fi
  done
  die "no PostgreSQL server programs found (install Debian's postgresql)"
}

# Runs a command as the user that owns the cluster.
as_pg() {
  # from / so that a working folder the postgres user may not enter does not trouble the tools
  if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

# A private folder the cluster's user owns.
pg_folder() {
  local path=$1
  mkdir -p "$path"
  chmod 700 "$path"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$path"; fi
}

random_key() { head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

start_failed() {
  local dir=$1 log
  echo "cluster.sh: start failed" >&2
  for log in "$dir"/*.log "$(cat "$dir/pgdata" 2>/dev/null)/server.log"; do
    if [ -s "$log" ]; then echo "--- $log" >&2; tail -n 30 "$log" >&2; fi
  done
  stop_cluster "$dir"
}

# True while the process runs; an exited one that its new parent has not reaped yet counts as ended.
running() {
  [ -r "/proc/$1/stat" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != "Z" ]
}

stop_cluster() {
  local dir=$1
  [ -d "$dir" ] || return 0
  if [ -f "$dir/gateway.pid" ]; then
    local pid
    pid=$(cat "$dir/gateway.pid")
    # only the process this script started, recognised by its program name
    if [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q kovrinda-cloud; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 100); do running "$pid" || break; sleep 0.05; done
      if running "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
  fi
  if [ -f "$dir/pgdata" ]; then
    local data
    data=$(cat "$dir/pgdata")
    if [ -f "$data/db/postmaster.pid" ]; then
      as_pg "$(pg_bindir)/pg_ctl" -D "$data/db" -m fast -w -t 30 stop >/dev/null 2>&1 || true
    fi
    case "$data" in "$dir"/*) ;; *) rm -rf "$data" ;; esac
  fi
  if [ -f "$dir/pgsock" ]; then
    local sock
    sock=$(cat "$dir/pgsock")
    case "$sock" in "$dir"/*) ;; *) rm -rf "$sock" ;; esac
  fi
  rm -rf "$dir"
}

start_cluster() {
  local dir=$1; shift
  local gateway="" control=1
  local schemas=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --gateway) gateway=$2; shift 2 ;;
      --schema) schemas+=("$2"); shift 2 ;;
      --no-control) control=0; shift ;;
      *) die "unknown option $1" ;;
    esac
  done
  [ -x "$gateway" ] || die "--gateway must name the kovrinda-cloud program"
  if [ ${#schemas[@]} -eq 0 ] && [ -f "$sql_dir/schema.sql" ]; then schemas=("$sql_dir/schema.sql"); fi
  for f in "${schemas[@]}"; do [ -f "$f" ] || die "no schema file $f"; done

  # a run that died without stopping leaves its processes: end them first
  stop_cluster "$dir"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 711 "$dir"
  trap 'start_failed "$dir"' ERR

  local bin data sock
  bin=$(pg_bindir)
  data="$dir/pg"
  pg_folder "$data"
  if ! as_pg test -w "$data"; then
    # the build folder is not reachable by the postgres user: keep the cluster in /tmp
    rm -rf "$data"
    data=$(mktemp -d /tmp/kovrinda-pg.XXXXXX)
    pg_folder "$data"
  fi
  echo "$data" >"$dir/pgdata"
  sock="$data/socket"
  if [ ${#sock} -gt 90 ]; then sock=$(mktemp -d /tmp/kovrinda-sock.XXXXXX); fi
  echo "$sock" >"$dir/pgsock"

  as_pg "$bin/initdb" -D "$data/db" -U postgres -A trust -E UTF8 --locale=C --no-sync \
    >"$dir/initdb.log" 2>&1
  pg_folder "$sock"
  cat >>"$data/db/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$sock'
port = 5432
max_connections = 60
shared_buffers = 32MB
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
  as_pg "$bin/pg_ctl" -D "$data/db" -l "$data/server.log" -w -t 30 start >"$dir/pg_ctl.log" 2>&1

  local admin_dsn="host=$sock port=5432 dbname=kovrinda user=postgres"
  local psql="$bin/psql"
  [ -x "$psql" ] || psql=$(command -v psql)
  "$psql" "host=$sock port=5432 dbname=postgres user=postgres" -v ON_ERROR_STOP=1 -q \
    -c "CREATE DATABASE kovrinda" >/dev/null
  local f
  for f in "$sql_dir"/[0-9]*.sql "${schemas[@]}"; do
    "$psql" "$admin_dsn" -v ON_ERROR_STOP=1 -q -X -o /dev/null -f "$f" >>"$dir/load.log" 2>&1 ||
      { cat "$dir/load.log" >&2; false; }
  done

  local anon_key service_key
  anon_key=$(random_key)
  service_key=$(random_key)
  local args=(--db "host=$sock port=5432 dbname=kovrinda user=kov_authenticator" --port 0
              --port-file "$dir/ports")
  if [ $control -eq 1 ]; then args+=(--control-port 0); fi
  KOV_CLOUD_ANON_KEY=$anon_key KOV_CLOUD_SERVICE_KEY=$service_key \
    setsid "$gateway" "${args[@]}" </dev/null >"$dir/gateway.log" 2>&1 &
  echo $! >"$dir/gateway.pid"
  for _ in $(seq 100); do
    [ -s "$dir/ports" ] && break
    kill -0 "$(cat "$dir/gateway.pid")" 2>/dev/null || { cat "$dir/gateway.log" >&2; false; }
    sleep 0.05
  done
  [ -s "$dir/ports" ] || { cat "$dir/gateway.log" >&2; false; }

  local port control_port
  port=$(sed -n 's/^port=//p' "$dir/ports")
  control_port=$(sed -n 's/^control_port=//p' "$dir/ports")
  (
    umask 077
    {
      echo "KOV_CLOUD_URL=http://127.0.0.1:$port"
      echo "KOV_CLOUD_ANON_KEY=$anon_key"
      echo "KOV_CLOUD_SERVICE_KEY=$service_key"
      if [ -n "$control_port" ]; then echo "KOV_CLOUD_CONTROL_URL=http://127.0.0.1:$control_port"; fi
      echo "KOV_CLOUD_PG_DSN=$admin_dsn"
    } >"$dir/cloud.env.tmp"
    mv "$dir/cloud.env.tmp" "$dir/cloud.env"
  )
  trap - ERR
  echo "cloud stand-in at http://127.0.0.1:$port (env file $dir/cloud.env)"
}

cmd=${1:-}
[ $# -ge 2 ] || die "usage: cluster.sh start|stop <dir> [options]"
dir=$2
shift 2
case "$cmd" in
  start) start_cluster "$dir" "$@" ;;
  stop) stop_cluster "$dir" ;;
  *) die "usage: cluster.sh start|stop <dir> [options]" ;;
esac
