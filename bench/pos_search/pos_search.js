// The selling screen's search in a real browser at 1024x768: two tills started side by side, one with a
// catalogue of 10 products (the anchor) and one with 10,000, each driven the same way in the same run:
//   - keystrokes typed into the search box one at a time, each timed from its keydown to the frame after
//     the result list was redrawn (a requestAnimationFrame callback, then a message posted from it,
//     which runs once that frame is painted);
//   - barcodes scanned (typed in a burst, then Enter), timed from the Enter to the frame after the
//     cart's total changed (this includes the till's answer to the added line);
//   - a product picked from the result list (a click selects it, a second click adds it), timed from
//     the second click to the same frame;
//   - the page's catalogue: from the start of the page's navigation to the product list parsed and
//     indexed, when the browser already holds the list (the usual reload after a sale).
// "Instant" is a keystroke's p99 under 100 ms. The search works on the list in the page, so the 10,000
// products' figures against the anchor's show what the catalogue's size costs.
// Usage, from the build folder after `make bench` (or a build configured with -DKOV_BUILD_BENCH=ON):
//   node ../bench/pos_search/pos_search.js [rounds, default 5] [products, default 10000]
const { chromium } = require('@playwright/test');
const { spawn } = require('child_process');
const path = require('path');

const rounds = Number(process.argv[2] || 5);
const large = Number(process.argv[3] || 10000);
const build = process.env.KOV_BUILD_DIR || process.cwd();
const source = process.env.KOV_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const tillBinary = path.join(build, 'bench', 'pos_search', 'pos_search_till');
const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const GOAL_MS = 100;

// The seeding tool names product i "<word> <size> <i>", with SKU "SKU-<100000 + i>" and barcode
// <6000000000000 + i>; the first ten exist in both catalogues.
const WORDS = ['Rice', 'Beans', 'Sugar', 'Salt', 'Oil', 'Soap', 'Tea', 'Milk', 'Flour', 'Pasta'];
const product = (i) => ({ name: `${WORDS[i]} Small ${i}`, sku: `SKU-${100000 + i}`, barcode: String(6000000000000 + i) });
// What a cashier types: a name, a SKU, a barcode typed by hand, a name in lower case, and a text that
// matches nothing (every keystroke then walks the whole list).
const QUERIES = [
  { text: product(9).name, expect: product(9).name },
  { text: product(7).sku.toLowerCase(), expect: product(7).name },
  { text: product(3).barcode, expect: product(3).name },
  { text: 'oil small 4', expect: product(4).name },
  { text: 'no such product', expect: null },
];

function startTill(products) {
  return new Promise((resolve, reject) => {
    const child = spawn(tillBinary, [String(products)], {
      env: { ...process.env, KOV_SOURCE_DIR: source },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    let out = '';
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`the till of ${products} products exited with ${code}`)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /port (\d+)/.exec(out);
      if (m) resolve({ url: `http://127.0.0.1:${m[1]}`, child, products });
    });
  });
}

// Installed before the page's own scripts: the timing hooks of the keystrokes, the adds and the catalogue.
function timingHooks() {
  const afterPaint = (done) => requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = done;
    channel.port2.postMessage(null);
  });
  // An event's own time when it is sane, else now (both on the page's clock).
  const startOf = (e) => {
    const now = performance.now();
    return e.timeStamp > 0 && e.timeStamp <= now && now - e.timeStamp < 1000 ? e.timeStamp : now;
  };
  // Keystrokes are timed while `typing` is set (not during a scanner's burst): from the keydown to the
  // frame after the input event that it caused, whose handler redraws the list.
  window.__bench = { keys: [], handler: [], typing: false, keyAt: 0, inputAt: 0, actAt: 0, readyAt: 0 };
  document.addEventListener('keydown', (e) => {
    if (!e.target || e.target.id !== 'pos-search') return;
    if (e.key === 'Enter') window.__bench.actAt = startOf(e);
    else if (window.__bench.typing) window.__bench.keyAt = startOf(e);
  }, true);
  document.addEventListener('input', (e) => {
    if (!e.target || e.target.id !== 'pos-search' || !window.__bench.keyAt) return;
    const start = window.__bench.keyAt;
    window.__bench.keyAt = 0;
    window.__bench.inputAt = performance.now();
    afterPaint(() => window.__bench.keys.push(performance.now() - start));
  }, true);
  // Last on the way back up, after the search box's own handler and the promise steps it awaits: the
  // script's share of the keystroke.
  document.addEventListener('input', (e) => {
    if (!e.target || e.target.id !== 'pos-search' || !window.__bench.inputAt) return;
    window.__bench.handler.push(performance.now() - window.__bench.inputAt);
    window.__bench.inputAt = 0;
  });
  document.addEventListener('click', (e) => {
    if (e.target.closest && e.target.closest('#pos-results')) window.__bench.actAt = startOf(e);
  }, true);
  // Resolves, after the frame that shows it, with the time since the last Enter or result click once the
  // cart's total has changed.
  window.__bench.totalChange = () => new Promise((resolve) => {
    const total = document.getElementById('cart-total');
    const before = total.textContent;
    const watch = new MutationObserver(() => {
      if (total.textContent === before) return;
      watch.disconnect();
      afterPaint(() => resolve(performance.now() - window.__bench.actAt));
    });
    watch.observe(total, { childList: true, characterData: true, subtree: true });
  });
  // The page's catalogue is ready once its list is parsed and the page's own handler of it has run.
  const json = Response.prototype.json;
  Response.prototype.json = function () {
    const url = this.url;
    return json.call(this).then((value) => {
      if (url.includes('/pos/products')) setTimeout(() => { window.__bench.readyAt = performance.now(); });
      return value;
    });
  };
}

async function signIn(page, url) {
  await page.goto(url + '/auth/login');
  await page.getByLabel('Username').fill('cashier');
  await page.getByLabel('Password').fill('search-pass-1');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL(/\/pos\/$/);
}

// Opens the till page and answers when its catalogue was ready and when the list had arrived, both
// from the start of the navigation.
async function openTill(page, url) {
  await page.goto(url + '/pos/');
  await page.waitForFunction(() => window.__bench.readyAt > 0);
  return page.evaluate(() => {
    const list = performance.getEntriesByType('resource').find((e) => e.name.includes('/pos/products'));
    return { ready: window.__bench.readyAt, arrived: list ? list.responseEnd : 0 };
  });
}

// Empties the active cart through the till's own endpoint, so every round starts alike.
async function emptyCart(page) {
  await page.evaluate(async () => {
    const xhr = { 'X-Requested-With': 'XMLHttpRequest' };
    for (;;) {
      const cart = await (await fetch('/pos/get_cart_data', { headers: xhr })).json();
      if (!cart.cart_items.length) return;
      await fetch('/pos/remove_from_cart/0', { method: 'POST', headers: xhr });
    }
  });
}

async function typeQuery(page, search, query) {
  await search.focus();
  await page.evaluate(() => { window.__bench.typing = true; });
  for (const ch of query.text) {
    const before = await page.evaluate(() => window.__bench.keys.length);
    await page.keyboard.type(ch);
    await page.waitForFunction((n) => window.__bench.keys.length > n, before);
    await page.waitForTimeout(20);
  }
  const shown = await page.locator('#pos-results').innerText();
  if (query.expect && !shown.includes(query.expect)) throw new Error(`"${query.text}" did not list ${query.expect}: ${shown}`);
  if (!query.expect && shown.trim()) throw new Error(`"${query.text}" listed products`);
  await page.keyboard.press('Control+A');
  const before = await page.evaluate(() => window.__bench.keys.length);
  await page.keyboard.press('Backspace');
  await page.waitForFunction((n) => window.__bench.keys.length > n, before);
  await page.evaluate(() => { window.__bench.typing = false; });
}

// Runs `act` (which ends with an Enter or a click) and answers the time until the changed total is painted.
async function timedAdd(page, act) {
  await page.evaluate(() => { window.__bench.pending = window.__bench.totalChange(); });
  await act();
  return page.evaluate(() => window.__bench.pending);
}

async function measure(browser, till) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
  await context.addInitScript(timingHooks);
  const page = await context.newPage();
  await signIn(page, till.url);
  await emptyCart(page);
  const keys = [], handler = [], ready = [], arrived = [], scans = [], picks = [];
  // The first load fetches the whole list; later loads find it in the browser's cache (a 304).
  const first = await openTill(page, till.url);
  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  for (let round = 0; round < rounds; ++round) {
    const opened = await openTill(page, till.url);
    ready.push(opened.ready);
    arrived.push(opened.arrived);
    for (const query of QUERIES) await typeQuery(page, search, query);
    keys.push(...await page.evaluate(() => window.__bench.keys));
    handler.push(...await page.evaluate(() => window.__bench.handler));
    for (let i = 0; i < 10; ++i) {
      await search.focus();
      scans.push(await timedAdd(page, async () => {
        await page.keyboard.type(product(i).barcode);  // a scanner's burst
        await page.keyboard.press('Enter');
      }));
    }
    for (const i of [2, 5, 8]) {
      await search.fill(product(i).name);
      const row = page.locator('#pos-results button', { hasText: product(i).name + ' · ' }).first();
      await row.click();
      picks.push(await timedAdd(page, () => row.click()));
    }
    await emptyCart(page);
  }
  await context.close();
  return { keys, handler, scans, picks, ready, arrived, first };
}

const pct = (list, q) => {
  const s = [...list].sort((a, b) => a - b);
  if (!s.length) return NaN;
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

function line(name, anchor, big, goal) {
  const a99 = pct(anchor, 0.99), b99 = pct(big, 0.99);
  console.log(`${name}: anchor (10 products) n=${anchor.length} p50 ${pct(anchor, 0.5).toFixed(1)} ms, p99 ` +
    `${a99.toFixed(1)} ms; ${large} products n=${big.length} p50 ${pct(big, 0.5).toFixed(1)} ms, p99 ` +
    `${b99.toFixed(1)} ms = ${(b99 / a99).toFixed(2)} x anchor` +
    (goal ? `; goal p99 < ${goal} ms: ${b99 < goal ? 'met' : 'NOT met'}` : ''));
}

(async () => {
  const tills = await Promise.all([startTill(10), startTill(large)]);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: asRoot ? ['--no-sandbox'] : [] });
  try {
    const anchor = await measure(browser, tills[0]);
    const big = await measure(browser, tills[1]);
    console.log(`selling screen at 1024x768, ${rounds} rounds; "instant" = a keystroke's p99 under ${GOAL_MS} ms`);
    line('GOAL keystroke, keydown to the result list painted', anchor.keys, big.keys, GOAL_MS);
    line('  of which the page\'s input handler ran', anchor.handler, big.handler);
    line('scan (burst + Enter) to the cart total painted', anchor.scans, big.scans);
    line('pick from the list (second click) to the cart total painted', anchor.picks, big.picks);
    line('catalogue ready after a reload (navigation start to list indexed)', anchor.ready, big.ready);
    line('  of which the list had arrived (from the cache, after its 304)', anchor.arrived, big.arrived);
    console.log(`catalogue ready on the first load: anchor ${anchor.first.ready.toFixed(1)} ms, ${large} products ` +
      `${big.first.ready.toFixed(1)} ms = ${(big.first.ready / anchor.first.ready).toFixed(2)} x anchor (the list ` +
      `arrived at ${anchor.first.arrived.toFixed(1)} and ${big.first.arrived.toFixed(1)} ms)`);
  } finally {
    await browser.close();
    for (const t of tills) t.child.stdin.end();
  }
})().catch((e) => {
  console.error('FAIL:', e.message);
  process.exit(1);
});
