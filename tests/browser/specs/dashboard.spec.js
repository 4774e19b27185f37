// The sales dashboard's stock table: the page loads the catalogue after it opens, lists the store's
// products with their stock and price, and its search narrows the list by name, SKU or barcode. The
// second till serves it, once the sign-in spec has enrolled it.
const { test, expect } = require('@playwright/test');
const { state, signIn } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const seller = { username: `dash_${stamp}`, password: 'dashboard-pass-1' };
const millet = { name: `Millet ${stamp}`, barcode: `MI${stamp}`, sku: `MIL-${stamp}`, price: 1250, stock: 7 };
const sorghum = { name: `Sorghum ${stamp}`, barcode: `SO${stamp}`, sku: `SOR-${stamp}`, price: 300, stock: 4 };

test.beforeAll(async () => {
  const { second: till } = state().tills;
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: { ...seller, role: 'cashier' }, products: [millet, sorghum] }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
});

test('the stock table lists the catalogue it loads and its search narrows it', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url, seller);
  await page.goto(till.url + '/dashboard/');

  const search = page.getByLabel('Search products');
  const rows = page.locator('#products tbody tr');
  // Narrowed to this run's products, so products of other tests do not push them past the first rows.
  await search.fill(stamp);
  await expect(rows).toHaveCount(2);
  const row = rows.filter({ hasText: millet.name });
  await expect(row).toContainText(millet.sku);
  await expect(row).toContainText('1,250.00');

  for (const [query, shown, hidden] of [
    [millet.sku.toLowerCase(), millet.name, sorghum.name],
    [sorghum.barcode, sorghum.name, millet.name],
    [`sorghum ${stamp}`, sorghum.name, millet.name],
  ]) {
    await search.fill(query);
    await expect(rows).toHaveCount(1);
    await expect(rows.first()).toContainText(shown);
    await expect(page.locator('#products')).not.toContainText(hidden);
  }
  const count = Number(await page.getByTestId('product-count').innerText());
  expect(count).toBeGreaterThanOrEqual(2);
});
