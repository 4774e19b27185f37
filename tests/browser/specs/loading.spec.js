// A new till's first pull shows how far it has come: while the cloud is slow to answer, the loading
// page counts the tables loaded of all and the rows so far; then it says what the till holds. The store
// has more products than one page of the pull, which the till writes without the indexes only reads
// use and makes them again: the owner then finds a product of the last page by its name.
const crypto = require('crypto');
const { test, expect } = require('@playwright/test');
const { state, serviceGet, serviceRpc, control, registerOwner, signIn } = require('../tills');

// Products of the store written straight into the cloud, as other tills' pushes left them.
async function cloudProducts(store, count) {
  const { cloud } = state();
  const stamp = new Date(Date.now() - 3600 * 1000).toISOString();
  for (let start = 0; start < count; start += 500) {
    const rows = [];
    for (let i = start; i < Math.min(count, start + 500); ++i)
      rows.push({ uuid: crypto.randomUUID(), store_uuid: store, name: `Bulk Item ${String(i).padStart(4, '0')}`,
        sku: `BULK-${i}`, cost_price: 1.5, selling_price: 2, last_updated: stamp, created_at: stamp,
        deleted: false, vector_clock: {} });
    const r = await fetch(`${cloud.url}/rest/v1/product`, {
      method: 'POST',
      headers: { apikey: cloud.serviceKey, 'Content-Type': 'application/json' },
      body: JSON.stringify(rows),
    });
    if (!r.ok) throw new Error(`products: ${r.status} ${await r.text()}`);
  }
}

test('the loading page shows the first pull coming in, then what the till holds', async ({ page }) => {
  test.setTimeout(90000);
  const { loading: till } = state().tills;
  const stamp = Date.now().toString(36);
  const owner = { name: 'Lola Loading', username: `lola_${stamp}`, password: 'first-pull-1', shop: `Lola Goods ${stamp}` };
  await registerOwner(page, till.url, owner);
  const [cloudOwner] = await serviceGet('user', { username: `eq.${owner.username}` });
  const store = cloudOwner.store_uuid;
  const [branch] = await serviceGet('branch', { store_uuid: `eq.${store}` });
  const code = `L${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
  await serviceRpc('create_activation_code', { p_store_uuid: store, p_branch_uuid: branch.uuid, p_code: code });
  await cloudProducts(store, 1200);

  // The cloud takes its time with this store's customers: the pull waits there, the tables before
  // them loaded.
  await control('POST', '/script', { answers: [{ method: 'GET', path_prefix: '/rest/v1/customer', delay_ms: 5000,
    match_headers: { 'x-store-uuid': store } }] });
  try {
    await page.goto(till.url + '/auth/activate');
    await page.getByLabel('Enrolment code').fill(code);
    await page.getByRole('button', { name: 'Enrol' }).click();
    await expect(page.getByText(`Device activated for ${branch.name} — ${owner.shop}. Pulling store data…`)).toBeVisible();

    // The page polls while the pull runs, so it may first show the first table half read (0 tables
    // done); while the cloud holds the customers back it must come to show the tables before them done,
    // not all of them, and their rows.
    const progress = page.getByTestId('sync-progress');
    const line = progress.getByText(/\d+ of \d+ tables loaded, [\d.,\u00a0\u202f ]+ rows so far/);
    await expect(line).toBeVisible();
    const counts = async () => {
      const found = ((await line.textContent()) || '').match(/(\d+) of (\d+) tables loaded, ([\d.,\u00a0\u202f ]+) rows/);
      if (!found) return null;
      const [, done, total, rows] = found;
      return { done: Number(done), total: Number(total), rows: Number(rows.replace(/\D/g, '')) };
    };
    await expect.poll(async () => { const c = await counts(); return c && c.done > 0; }, { timeout: 8000 }).toBe(true);
    const seen = await counts();
    expect(seen.done).toBeLessThan(seen.total);
    expect(seen.rows).toBeGreaterThan(0);
    const held = page.getByText(/\d+ products and [1-9]\d* users on this till\./);
    await expect(held).toBeVisible({ timeout: 30000 });
    expect(Number((await held.textContent()).match(/(\d+) products/)[1])).toBeGreaterThanOrEqual(1200);
    await expect(progress).toBeHidden();
    await expect(page.getByRole('link', { name: 'Continue to sign-in' })).toBeVisible();

    await signIn(page, till.url, owner);
    await page.goto(till.url + '/inventory/');
    await page.getByLabel('Search').fill('Bulk Item 1199');
    await page.getByRole('button', { name: 'Filter' }).click();
    await expect(page.locator('#products tbody tr', { hasText: 'Bulk Item 1199' })).toContainText('BULK-1199');
  } finally {
    await control('DELETE', `/script?x-store-uuid=${encodeURIComponent(store)}`);
  }
});
