#!/usr/bin/env bash
# Starts the till from a build folder. Unless a cloud address is configured (SUPABASE_URL), the local
# cloud stand-in is started beside it and stopped when the till ends.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${SUPABASE_URL:-}" ]; then
  run_dir="$build/cloud-dev"
  stop_cloud() { bash "$root/cloud/scripts/cluster.sh" stop "$run_dir" >/dev/null 2>&1 || true; }
  trap stop_cloud EXIT
  trap 'exit 130' INT TERM
  bash "$root/cloud/scripts/cluster.sh" start "$run_dir" --gateway "$build/cloud/kovrinda-cloud" \
    --schema "$build/cloud/schema.sql" --no-control
  # shellcheck disable=SC1091
  . "$run_dir/cloud.env"
  export SUPABASE_URL="$KOV_CLOUD_URL" SUPABASE_ANON_KEY="$KOV_CLOUD_ANON_KEY"
fi

# A development till keeps its database in the build folder (a real till uses the system-wide folder).
if [ -z "${LOCAL_DB:-}" ]; then
  mkdir -p "$build/till-data"
  export LOCAL_DB="$build/till-data/pos.db"
fi

cd "$build"
./kovrinda
