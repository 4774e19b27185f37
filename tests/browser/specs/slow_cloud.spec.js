// An owner presses "Sync now" while the cloud is slow, up but late to answer: the page answers within
// the till's own wait and says what happened (the sync goes on in the background, or failed because
// the cloud is busy), the till sells all the while, and the store comes back in step afterwards. This
// till's "Sync now" waits 7 seconds (global set-up) and its background loop stays out of the way.
const { test, expect } = require('@playwright/test');
const fs = require('fs');
const path = require('path');
const { runDir, state, serviceGet, control, signIn, registerAndEnrol, sellInCash, syncNow } = require('../tills');

test.describe.configure({ mode: 'serial' });

const saved = path.join(runDir(), 'slow-owner.json');
const stamp = Date.now().toString(36);
let owner = { name: 'Sola Slow', username: `sola_${stamp}`, password: 'late-answer-1', shop: `Sola Stores ${stamp}` };
let store;
if (fs.existsSync(saved)) ({ owner, store } = JSON.parse(fs.readFileSync(saved, 'utf8')));

test('an owner enrols a till of a new store', async ({ page }) => {
  const { slow: till } = state().tills;
  if (store) return;
  const code = `W${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
  store = await registerAndEnrol(page, till.url, owner, code);
  fs.writeFileSync(saved, JSON.stringify({ owner, store }));
});

// Every request of this store (only the pushes, with `pushOnly`) answered `delayMs` late.
async function slowDown(delayMs, pushOnly) {
  const fault = { name: `slow-${store}`, rate: 1, kinds: ['delay'], delay_ms: delayMs, match_headers: { 'x-store-uuid': store } };
  if (pushOnly) fault.path_prefix = '/rest/v1/rpc/sync_bulk_upsert';
  await control('POST', '/faults', fault);
}

async function healthy() {
  await control('DELETE', `/faults?name=${encodeURIComponent(`slow-${store}`)}`);
}

async function seedProduct(url, product) {
  const r = await fetch(url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ products: [{ ...product, price: 300 }] }),
  });
  expect(r.ok).toBeTruthy();
}

// Waits until no cycle of the till runs (one an earlier try left in the background, say).
async function idle(page, url) {
  await expect.poll(async () => {
    const r = await page.request.get(url + '/sync/status', { headers: { Accept: 'application/json' } });
    return (await r.json()).status.is_syncing;
  }, { timeout: 40000 }).toBe(false);
}

// Presses "Sync now" and returns how many seconds the page took to show its answer.
async function timedSyncNow(page) {
  const started = Date.now();
  await syncNow(page);
  return (Date.now() - started) / 1000;
}

test('a slow push: Sync now says the sync goes on in the background, and the till sells meanwhile', async ({ page }) => {
  test.setTimeout(120000);
  const { slow: till } = state().tills;
  await signIn(page, till.url, owner);
  await idle(page, till.url);
  const product = { name: `Slow Yam ${stamp}`, barcode: `SY${stamp}` };
  await seedProduct(till.url, product);
  await slowDown(15000, true);
  try {
    await page.goto(till.url + '/sync/dashboard');
    const took = await timedSyncNow(page);
    expect(took).toBeLessThan(12);
    await expect(page.locator('#sync-result')).toContainText('The sync is still running');
    await expect(page.locator('#sync-result')).not.toContainText('cannot be reached');
    // The push is still on its way: a sale goes through at once all the same.
    await sellInCash(page, till.url, product, 1, 300);
  } finally {
    await healthy();
  }
  // The cycle left running finishes; the next one sends the sale.
  await expect.poll(async () => {
    const products = await serviceGet('product', { store_uuid: `eq.${store}`, name: `eq.${product.name}` });
    return products.length;
  }, { timeout: 30000 }).toBe(1);
  await page.goto(till.url + '/sync/dashboard');
  await expect.poll(async () => {
    await syncNow(page);
    return page.locator('#sync-result').innerText();
  }, { timeout: 40000 }).toContain('Bidirectional sync triggered successfully');
  await expect(page.getByTestId('sync-badge')).toContainText('In step');
});

test('a cloud late to every request: Sync now says the cloud is busy, not that it cannot be reached', async ({ page }) => {
  test.setTimeout(120000);
  const { slow: till } = state().tills;
  await signIn(page, till.url, owner);
  await idle(page, till.url);
  await seedProduct(till.url, { name: `Slow Millet ${stamp}`, barcode: `SM${stamp}` });
  await slowDown(9000, false);
  try {
    await page.goto(till.url + '/sync/dashboard');
    const took = await timedSyncNow(page);
    expect(took).toBeLessThan(12);
    await expect(page.locator('#sync-result')).toContainText('Sync failed: The cloud is busy and did not answer in time');
    await expect(page.locator('#sync-result')).not.toContainText('cannot be reached');
  } finally {
    await healthy();
  }
});
