// An owner presses "Sync now" while the cloud answers its clock but refuses every push with 503: the
// page says the sync failed and why, the status says the last attempt failed with that reason, the
// changes stay waiting, and once the cloud takes pushes again the next "Sync now" sends them.
const { test, expect } = require('@playwright/test');
const fs = require('fs');
const path = require('path');
const { runDir, state, serviceGet, control, signIn, registerAndEnrol, syncNow, seedTill } = require('../tills');

test.describe.configure({ mode: 'serial' });

// A retry runs in a fresh worker against the same till, which can be enrolled only once.
const saved = path.join(runDir(), 'refused-owner.json');
const stamp = Date.now().toString(36);
let owner = { name: 'Remi Refused', username: `remi_${stamp}`, password: 'pushed-back-1', shop: `Remi Stores ${stamp}` };
let store;
if (fs.existsSync(saved)) ({ owner, store } = JSON.parse(fs.readFileSync(saved, 'utf8')));

test('an owner enrols a till of a new store', async ({ page }) => {
  const { refused: till } = state().tills;
  if (store) return;
  const code = `R${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
  store = await registerAndEnrol(page, till.url, owner, code);
  fs.writeFileSync(saved, JSON.stringify({ owner, store }));
});

const faultName = () => `refused-${store}`;

async function refusePushes(status) {
  await control('POST', '/faults', {
    name: faultName(), rate: 1, kinds: ['status'], statuses: [status],
    path_prefix: '/rest/v1/rpc/sync_bulk_upsert', match_headers: { 'x-store-uuid': store },
  });
}

async function takePushes() {
  await control('DELETE', `/faults?name=${encodeURIComponent(faultName())}`);
}

async function seedProduct(url, product) {
  await seedTill({ url }, { products: [{ ...product, price: 300 }] });
}

test('a cloud that refuses every push with 503: Sync now fails and says why, and the changes wait for the next sync', async ({ page }) => {
  test.setTimeout(120000);
  const { refused: till } = state().tills;
  await signIn(page, till.url, owner);
  const product = { name: `Refused Yam ${stamp}`, barcode: `RY${stamp}` };
  await seedProduct(till.url, product);
  await refusePushes(503);
  try {
    await page.goto(till.url + '/sync/dashboard');
    await syncNow(page);
    await expect(page.locator('#sync-result')).toContainText('Sync failed: The cloud has a fault of its own');
    await expect(page.locator('#sync-result')).not.toContainText('triggered successfully');
    // The status after the reload: the attempt failed, with the same reason; the changes still wait.
    await expect(page.getByTestId('last-attempt')).toContainText('failed');
    await expect(page.getByTestId('last-cycle-error')).toContainText('The last cycle failed: The cloud has a fault of its own');
    await expect(page.getByTestId('sync-status-label')).toHaveText('Sync failing');
    await expect(page.getByTestId('pending-count')).not.toHaveText('0');
    // What the cloud answered goes to the log, not the page.
    await expect(page.locator('body')).not.toContainText('Injected fault');
    const status = await (await page.request.get(till.url + '/sync/status', { headers: { Accept: 'application/json' } })).json();
    expect(status.status.last_attempt_status).toBe('failed');
    expect(status.status.last_error).toContain('The cloud has a fault of its own');
    expect(await serviceGet('product', { store_uuid: `eq.${store}`, name: `eq.${product.name}` })).toHaveLength(0);
  } finally {
    await takePushes();
  }

  await page.goto(till.url + '/sync/dashboard');
  await syncNow(page);
  await expect(page.locator('#sync-result')).toContainText('Bidirectional sync triggered successfully');
  await expect(page.getByTestId('last-attempt')).toContainText('completed');
  await expect(page.getByTestId('pending-count')).toHaveText('0');
  await expect(page.getByTestId('sync-badge')).toContainText('In step');
  expect(await serviceGet('product', { store_uuid: `eq.${store}`, name: `eq.${product.name}` })).toHaveLength(1);
});
