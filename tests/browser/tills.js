// Where the global set-up left the tills and the cloud stand-in, for the specs.
const fs = require('fs');
const path = require('path');

function runDir() {
  return path.join(process.env.KOV_BUILD_DIR || path.join(__dirname, '..', '..', 'build'), 'browser-run');
}

function state() {
  return JSON.parse(fs.readFileSync(path.join(runDir(), 'state.json'), 'utf8'));
}

// Calls a server function of the stand-in with its service key (the portal's side, e.g. codes).
async function serviceRpc(name, args) {
  const { cloud } = state();
  const r = await fetch(`${cloud.url}/rest/v1/rpc/${name}`, {
    method: 'POST',
    headers: { apikey: cloud.serviceKey, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  if (!r.ok) throw new Error(`${name}: ${r.status} ${await r.text()}`);
  return r.json();
}

async function serviceGet(table, query) {
  const { cloud } = state();
  const r = await fetch(`${cloud.url}/rest/v1/${table}?${new URLSearchParams(query)}`, {
    headers: { apikey: cloud.serviceKey },
  });
  if (!r.ok) throw new Error(`${table}: ${r.status} ${await r.text()}`);
  return r.json();
}

module.exports = { runDir, state, serviceRpc, serviceGet };
