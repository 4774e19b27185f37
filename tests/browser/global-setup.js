// Starts the cloud stand-in (real tables) and fresh tills on free loopback ports, and records
// where they are in <build>/browser-run/state.json for the specs and the teardown.
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');
const { runDir } = require('./tills');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitFor(url, child, seconds) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`the till at ${url} exited with ${child.exitCode}`);
    try {
      await fetch(url, { redirect: 'manual' });
      return;
    } catch (e) {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error(`the till at ${url} did not answer`);
}

// A cloud that takes every call at once and holds nothing (the time, an empty answer, no rows), for a
// till whose tests are not about synchronisation: the sync of each sign-in ends at once instead of
// retrying an unreachable address. It lives in the test runner's process and does not keep it alive.
function quietCloud() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      req.resume();
      let body = '[]';
      if (req.url.includes('/rpc/sync_server_time')) body = JSON.stringify({ server_time: new Date().toISOString() });
      else if (req.url.includes('/rpc/')) body = JSON.stringify({ batches: [], errors: [] });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(body);
    });
    server.listen(0, '127.0.0.1', () => {
      server.unref();
      resolve(`http://127.0.0.1:${server.address().port}`);
    });
  });
}

module.exports = async () => {
  const source = process.env.KOV_SOURCE_DIR || path.join(__dirname, '..', '..');
  const build = process.env.KOV_BUILD_DIR || path.join(source, 'build');
  const dir = runDir();
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const cloudDir = path.join(dir, 'cloud');
  execFileSync('bash', [path.join(source, 'cloud/scripts/cluster.sh'), 'start', cloudDir,
    '--gateway', path.join(build, 'cloud/kovrinda-cloud'), '--schema', path.join(build, 'cloud/schema.sql')],
  { stdio: 'inherit' });
  const env = Object.fromEntries(fs.readFileSync(path.join(cloudDir, 'cloud.env'), 'utf8').trim().split('\n')
    .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
  const state = { cloud: { dir: cloudDir, url: env.KOV_CLOUD_URL, serviceKey: env.KOV_CLOUD_SERVICE_KEY, anonKey: env.KOV_CLOUD_ANON_KEY,
    control: env.KOV_CLOUD_CONTROL_URL }, tills: {} };
  const binary = process.env.KOV_BROWSER_TILL || path.join(build, 'tests/browser/browser_till');
  // The stock till is enrolled locally with its own seed and works offline: its cloud address is a
  // closed loopback port (so is the offline till's).
  // The portal process is the same program as the cloud service, holding the service key it keeps.
  // The books till keeps a store of its own, offline, so that its balance sheet holds only its spec's records.
  const extra = { first: {}, second: {}, third: {}, catalogue: {}, stock: { KOV_BROWSER_SEED: 'stock' }, sync: {}, admin: {},
    purchases: {}, backup: { KOV_BROWSER_SEED: 'stock' }, books: { KOV_BROWSER_SEED: 'stock' },
    // Two tills of one branch that sync every two seconds, so a sale on one shows on the other soon.
    front: { SYNC_TICK_INTERVAL_SECONDS: '2' }, back: { SYNC_TICK_INTERVAL_SECONDS: '2' },
    portal: { APP_ENV: 'render', SUPABASE_SERVICE_ROLE_KEY: env.KOV_CLOUD_SERVICE_KEY },
    // A fresh till whose first pull the loading page follows.
    loading: {},
    // An offline shop with a big catalogue (10,000 products), for the selling screen's search.
    search: { KOV_BROWSER_SEED: 'stock', KOV_BROWSER_CATALOGUE: '10000' },
    // Two fresh tills of one owner who registers on the first, and changes the password on the second.
    seam_a: { SYNC_TICK_INTERVAL_SECONDS: '2' }, seam_b: { SYNC_TICK_INTERVAL_SECONDS: '2' },
    // Two tills of one store that work apart (cut off the cloud by the stand-in's faults) and come back.
    apart_a: { SYNC_TICK_INTERVAL_SECONDS: '2' }, apart_b: { SYNC_TICK_INTERVAL_SECONDS: '2' },
    // A till whose computer's clock runs 10 minutes ahead (started under faketime, below).
    clock: { SYNC_TICK_INTERVAL_SECONDS: '2' },
    // A fresh till that its owner enrols, deactivates, enrols again and sees revoked.
    deact: {},
    // An enrolled till whose cloud cannot be reached, whose owner opens the store settings and tries to
    // deactivate it.
    offline: { KOV_BROWSER_SEED: 'stock', KOV_BROWSER_BUSINESS_NAME: 'Offline Corner Shop' },
    // A till whose cloud its browser test makes slow: its "Sync now" waits 7 seconds for the cycle, and
    // its background loop does not run during the test, so that only the test's cycles meet the slow
    // cloud.
    slow: { KOV_BROWSER_SYNC_NOW_WAIT_SECONDS: '7', SYNC_TICK_INTERVAL_SECONDS: '3600' },
    // A till whose pushes its browser test has the cloud refuse (503, then 429) while the cloud answers
    // everything else; its background loop does not run during the test, so that only the test's
    // "Sync now" meets the refusals.
    refused: { SYNC_TICK_INTERVAL_SECONDS: '3600' },
    // An offline shop whose owner and admin link products, change roles and send a test e-mail; its
    // mail goes to the loopback mail server started below.
    links: { KOV_BROWSER_SEED: 'stock' },
    // An offline shop that has traded a little (products, customers, sales, purchases, expenses), whose
    // pages each role's walk through the menu follows.
    walk: { KOV_BROWSER_SEED: 'stock', KOV_BROWSER_TRADE: '1' },
    // The same small shop with a row in every list whose rows carry actions (a closed drawer among
    // them), whose lists the layout test looks at.
    rows: { KOV_BROWSER_SEED: 'stock', KOV_BROWSER_TRADE: '1', KOV_BROWSER_ROWS: '1' },
    // An offline shop whose browser test queues a few thousand changes and opens the sync page.
    queue: { KOV_BROWSER_SEED: 'stock' },
    // A till whose database was copied in from another till: its own key file does not open it.
    foreign: { KOV_BROWSER_FOREIGN_DATABASE: '1' } };
  // The tills started with their computer's clock moved, and by how much (faketime's offset form).
  const shifted = { clock: '+10m' };
  // The disk till keeps its data folder on a small file system of its own (a tmpfs, mounted as root),
  // which its test fills. A machine that cannot mount it fails the run: the test must not pass unseen.
  const diskDir = path.join(dir, 'small-disk');
  fs.mkdirSync(diskDir, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=32m,mode=0700', 'tmpfs', diskDir], { stdio: 'pipe' });
  } catch (e) {
    throw new Error(`cannot mount a tmpfs on ${diskDir} for the full-disk test (run as root): ${e.stderr || e.message}`);
  }
  state.disk = { dir: diskDir };
  fs.writeFileSync(path.join(dir, 'state.json'), JSON.stringify(state));  // the teardown unmounts it
  extra.disk = { KOV_BROWSER_SEED: 'stock', TMPDIR: diskDir };
  // A mail server on loopback (the mail tests' peer, Debian's python3-aiosmtpd) that writes each message
  // it takes into <run>/mail as <n>.json; it runs while its input stays open, in a process group of its
  // own that the teardown ends.
  const mailDir = path.join(dir, 'mail');
  fs.mkdirSync(mailDir, { recursive: true });
  const mailLog = fs.openSync(path.join(dir, 'mail.log'), 'w');
  const mail = spawn('bash', ['-c', 'sleep infinity | exec /usr/bin/python3 "$0" "$1"',
    path.join(source, 'tests/auth/smtp_peer.py'), mailDir], { stdio: ['ignore', mailLog, mailLog], detached: true });
  mail.unref();
  state.mail = { dir: mailDir, pid: mail.pid };
  fs.writeFileSync(path.join(dir, 'state.json'), JSON.stringify(state));
  const mailPort = await new Promise((resolve, reject) => {
    const deadline = Date.now() + 15000;
    const look = () => {
      if (fs.existsSync(path.join(mailDir, 'port'))) return resolve(fs.readFileSync(path.join(mailDir, 'port'), 'utf8').trim());
      if (mail.exitCode !== null || Date.now() > deadline) return reject(new Error('the loopback mail server did not start; see mail.log'));
      setTimeout(look, 100);
    };
    look();
  });
  Object.assign(extra.links, { MAIL_SERVER: '127.0.0.1', MAIL_PORT: mailPort, MAIL_USE_TLS: 'False',
    MAIL_USERNAME: 'till', MAIL_PASSWORD: 'mail-pass', MAIL_DEFAULT_SENDER: 'Stock Shop <till@shop.test>' });
  for (const name of ['first', 'second', 'third', 'catalogue', 'stock', 'sync', 'admin', 'purchases', 'backup', 'portal',
    'front', 'back', 'books', 'loading', 'search', 'seam_a', 'seam_b', 'clock', 'disk', 'apart_a', 'apart_b', 'deact',
    'slow', 'refused', 'links', 'offline', 'walk', 'rows', 'queue', 'foreign']) {
    const port = await freePort();
    const log = fs.openSync(path.join(dir, `${name}.log`), 'w');
    const cloudEnv = name === 'backup' ? { SUPABASE_URL: await quietCloud(), SUPABASE_ANON_KEY: 'offline' }
      : ['stock', 'books', 'search', 'disk', 'links', 'offline', 'walk', 'rows', 'queue', 'foreign'].includes(name) ? { SUPABASE_URL: 'http://127.0.0.1:9', SUPABASE_ANON_KEY: 'offline' }
      : { SUPABASE_URL: env.KOV_CLOUD_URL, SUPABASE_ANON_KEY: env.KOV_CLOUD_ANON_KEY };
    // faketime (Debian's package, installed by make deps) moves the wall clock the whole process reads.
    const [command, args] = shifted[name] ? ['faketime', ['-f', shifted[name], binary, String(port)]]
      : [binary, [String(port)]];
    const child = spawn(command, args, {
      env: { ...process.env, ...cloudEnv, ...extra[name],
        KOV_SOURCE_DIR: source, KOVRINDA_NO_BROWSER: '1' },
      stdio: ['ignore', log, log],
      detached: true,
    });
    child.unref();
    const url = `http://127.0.0.1:${port}`;
    await waitFor(url + '/auth/landing', child, 30);
    state.tills[name] = { url, pid: child.pid };
  }
  // The owner portal as the host runs it: the program itself with APP_ENV "render", its port and address
  // from PORT and HOST, the service key in its environment and its cache in a temporary folder of its own.
  {
    const port = await freePort();
    const log = fs.openSync(path.join(dir, 'portal_real.log'), 'w');
    const child = spawn(path.join(build, 'kovrinda'), [], {
      env: { ...process.env, APP_ENV: 'render', PORT: String(port), HOST: '127.0.0.1',
        SUPABASE_URL: env.KOV_CLOUD_URL, SUPABASE_ANON_KEY: env.KOV_CLOUD_ANON_KEY,
        SUPABASE_SERVICE_ROLE_KEY: env.KOV_CLOUD_SERVICE_KEY, KOVRINDA_NO_BROWSER: '1' },
      cwd: build,
      stdio: ['ignore', log, log],
      detached: true,
    });
    child.unref();
    const url = `http://127.0.0.1:${port}`;
    await waitFor(url + '/auth/login', child, 30);
    state.tills.portal_real = { url, pid: child.pid };
  }
  fs.writeFileSync(path.join(dir, 'state.json'), JSON.stringify(state));
};
