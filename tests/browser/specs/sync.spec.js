// An owner watches the till's synchronisation: the cloud refuses one table's changes, the top bar's
// badge says so on every page and the sync page names the table; once the cloud takes them again, a
// manual sync brings both back in step.
const { test, expect } = require('@playwright/test');
const fs = require('fs');
const path = require('path');
const { runDir, state, serviceGet, serviceRpc, deviceRpc, control, signIn, registerAndEnrol, syncNow } = require('../tills');

test.describe.configure({ mode: 'serial' });

// A retry runs in a fresh worker against the same till, which can be enrolled only once: the owner and
// the store of the first enrolment are kept for it.
const saved = path.join(runDir(), 'sync-owner.json');
const stamp = Date.now().toString(36);
let owner = { name: 'Sade Sync', username: `sade_${stamp}`, password: 'keep-in-step-1', shop: `Sade Stores ${stamp}` };
let store;
if (fs.existsSync(saved)) ({ owner, store } = JSON.parse(fs.readFileSync(saved, 'utf8')));

test('an owner enrols a till of a new store', async ({ page }) => {
  const { sync: till } = state().tills;
  if (store) return;
  const code = `S${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
  store = await registerAndEnrol(page, till.url, owner, code);
  fs.writeFileSync(saved, JSON.stringify({ owner, store }));
});

function scriptFor(answer, count) {
  return control('POST', '/script', { answers: Array.from({ length: count }, () => ({ ...answer, match_headers: { 'x-store-uuid': store } })) });
}

async function stopFaults() {
  await control('DELETE', `/script?x-store-uuid=${encodeURIComponent(store)}`);
}

async function seedProduct(url, name) {
  const r = await fetch(url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ products: [{ name, barcode: name.replace(/\W/g, ''), price: 300 }] }),
  });
  expect(r.ok).toBeTruthy();
}

test('a failing cloud shows on the badge and the sync page says what it means; a manual sync brings it back in step', async ({ page }) => {
  test.setTimeout(120000);
  const { sync: till } = state().tills;
  await signIn(page, till.url, owner);
  // From here the cloud answers every read of this store's products with something that is no list of rows.
  await scriptFor({ status: 200, method: 'GET', path_prefix: '/rest/v1/product', body: { message: 'upstream timeout' } }, 50);
  try {
    await seedProduct(till.url, `Sync Beans ${stamp}`);
    await page.goto(till.url + '/sync/dashboard');
    await syncNow(page);
    await expect(page.locator('#sync-result')).toContainText('Sync failed');
    await expect(page.getByTestId('sync-badge')).toContainText('Sync failing');
    // What the failure means, in the till's words; what the cloud answered goes to the log.
    await expect(page.locator('#failing-tables')).toContainText("The cloud's answer could not be read");
    await expect(page.locator('body')).not.toContainText('upstream timeout');
    // The badge is on every page, not only the sync page.
    await page.goto(till.url + '/pos/');
    await expect(page.getByTestId('sync-badge')).toContainText('Sync failing');
  } finally {
    await stopFaults();
  }

  await page.goto(till.url + '/sync/dashboard');
  await syncNow(page);
  await expect(page.locator('#sync-result')).toContainText('Bidirectional sync triggered successfully');
  await expect(page.getByTestId('sync-badge')).toContainText('In step');
  await expect(page.locator('#failing-tables')).toContainText('Every table is in step with the cloud.');
  const products = await serviceGet('product', { store_uuid: `eq.${store}`, name: `eq.Sync Beans ${stamp}` });
  expect(products).toHaveLength(1);
});

// A refusal is counted once per try, and the change then waits out a back-off before it is sent again
// (giving up takes hours of refusals, proven by the stand-in tests of the push); a repair sends it at
// the next sync.
test('changes the cloud refused are named as waiting, and sent again after a repair', async ({ page }) => {
  test.setTimeout(120000);
  const { sync: till } = state().tills;
  await signIn(page, till.url, owner);
  await scriptFor({
    status: 200,
    method: 'POST',
    path_prefix: '/rest/v1/rpc/sync_bulk_upsert',
    body: { batches: [], errors: [{ table: 'product', error: 'The cloud could not store product rows' }] },
  }, 100);
  try {
    await seedProduct(till.url, `Sync Rice ${stamp}`);
    await page.goto(till.url + '/sync/dashboard');
    await syncNow(page);
    await expect(page.getByTestId('sync-badge')).toContainText('Sync failing');
    const failing = page.locator('#failing-tables [data-table="product"]');
    await expect(failing).toContainText(/[1-9]\d* waiting, 0 given up/);
    // In the till's words: the cloud's own answer goes to the log only.
    await expect(failing).toContainText('did not take this change at its last try');
    await expect(page.locator('body')).not.toContainText('The cloud could not store product rows');
  } finally {
    await stopFaults();
  }

  await page.goto(till.url + '/sync/dashboard');
  page.once('dialog', (dialog) => dialog.accept());
  await page.getByRole('button', { name: 'Repair' }).click();
  await page.getByRole('button', { name: 'Retry failed changes' }).click();
  await expect(page.locator('#sync-result')).toContainText('Failed operations re-queued.');
  await syncNow(page);
  await expect(page.getByTestId('sync-badge')).toContainText('In step');
  const products = await serviceGet('product', { store_uuid: `eq.${store}`, name: `eq.Sync Rice ${stamp}` });
  expect(products).toHaveLength(1);
});

// Two tills edit one product without seeing each other's edit; the other till's, the later, reaches
// the cloud first. This till's sync takes the cloud's copy and its sync page says what was lost.
test('an edit another till replaced is shown on the sync page in words', async ({ page }) => {
  test.setTimeout(120000);
  const { sync: till } = state().tills;
  await signIn(page, till.url, owner);
  const name = `Sync Tea ${stamp}`;
  await seedProduct(till.url, name);
  await page.goto(till.url + '/sync/dashboard');
  await syncNow(page);
  const [pushed] = await serviceGet('product', { store_uuid: `eq.${store}`, name: `eq.${name}` });
  expect(pushed).toBeTruthy();

  await page.goto(till.url + `/inventory/edit/${pushed.uuid}`);
  await page.locator('#selling_price').fill('4.50');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.locator('.alert-danger')).toHaveCount(0);

  // The other till, as the store's device list holds it: its computer's name, and its own id.
  const kiosk = { uuid: crypto.randomUUID(), name: 'vm', key: `kiosk-key-${stamp}` };
  const now = new Date().toISOString();
  const enrolled = await serviceRpc('sync_bulk_upsert', { payload: { batches: [{ table: 'device_registry', records: [{
    uuid: kiosk.uuid, store_uuid: store, device_name: kiosk.name, stable_identifier: `perm-kiosk-${stamp}`, device_key: kiosk.key,
    activation_status: 'active', is_active: true, created_at: now, last_updated: now, vector_clock: {}, deleted: false,
  }] }] } });
  expect(enrolled.errors).toEqual([]);
  // Its edit comes with its own key, so the cloud knows which till made it.
  const answer = await deviceRpc('sync_bulk_upsert', { payload: { batches: [{ table: 'product', records: [{
    uuid: pushed.uuid, store_uuid: store, name: `${name} Kiosk`, sku: pushed.sku, barcode: pushed.barcode,
    cost_price: pushed.cost_price, selling_price: 5, created_at: pushed.created_at, deleted: false,
    last_updated: new Date(Date.now() + 2000).toISOString(), vector_clock: { [kiosk.uuid]: 1 },
  }] }] } }, store, kiosk.key);
  expect(answer.errors).toEqual([]);

  await page.goto(till.url + '/sync/dashboard');
  await syncNow(page);
  await expect(page.locator('#recent-conflicts')).toContainText(`${name} Kiosk`);
  await page.goto(till.url + '/sync/conflicts');
  const note = page.locator('#conflicts tr[data-resolution="remote_won"]').first();
  await expect(note).toContainText(`product \u201c${name} Kiosk\u201d`);
  await expect(note).toContainText('was the later and replaced this till');
  await expect(note.locator('.conflict-changes')).toContainText('selling price');
  // Money reads as money, and the other till by its name and short id.
  const price = note.locator('.conflict-changes tr', { hasText: 'selling price' });
  await expect(price).toContainText('₦4.50');
  await expect(price).toContainText('₦5.00');
  await expect(note).toContainText(`till \u201cvm\u201d (${kiosk.uuid.slice(0, 8)})`);
});
