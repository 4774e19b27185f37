// An owner receives goods with the purchase form open while the till's suppliers change under it: a
// supplier merged into another till's one is saved as the supplier kept, and one the till no longer
// holds is refused with a sentence that says what to do, nothing saved.
const { test, expect } = require('@playwright/test');
const { state } = require('../tills');

async function seed(url, body) {
  const r = await fetch(url + '/_test/seed', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  if (!r.ok) throw new Error('seed: ' + r.status + ' ' + (await r.text()));
  return r.json();
}

test('a supplier merged away while the form is open is saved as the one kept; a dropped one is refused', async ({ page }) => {
  const { stock: till } = state().tills;
  const stamp = Date.now().toString(36);
  const names = { kept: `Kept Mill ${stamp}`, merged: `Merged Mill ${stamp}`, dropped: `Dropped Mill ${stamp}` };
  const product = { name: `Supplier Beans ${stamp}`, barcode: `SB${stamp}`, price: 90, cost: 50, stock: 0 };
  const { suppliers: [kept, merged, dropped] } =
    await seed(till.url, { products: [product], suppliers: [names.kept, names.merged, names.dropped] });

  await page.goto(till.url + '/auth/login');
  await page.getByLabel('Username').fill('stock_owner');
  await page.getByLabel('Password').fill('stock-pass-1');
  await page.getByRole('button', { name: 'Sign in' }).click();

  await page.goto(till.url + '/inventory/purchases/new');
  const supplier = page.getByLabel('Supplier', { exact: true });
  await expect(supplier.locator('option', { hasText: names.dropped })).toHaveCount(1);
  const search = page.getByLabel('Search products');
  await search.fill(product.barcode);
  await search.press('Enter');
  await page.getByLabel(`Quantity of ${product.name}`).fill('4');
  await page.getByLabel(`Unit cost of ${product.name}`).fill('60');

  // Meanwhile a sync takes two of the suppliers the open form offers away.
  await seed(till.url, { merged_suppliers: [{ gave_way: merged, kept }], dropped_suppliers: [dropped] });

  await supplier.selectOption({ label: names.dropped });
  await page.getByRole('button', { name: 'Save purchase' }).click();
  await expect(page.locator('#form-error')).toHaveText('Supplier not found: choose the supplier again.');
  await expect(page).toHaveURL(/\/inventory\/purchases\/new$/);

  await supplier.selectOption({ label: names.merged });
  await page.getByRole('button', { name: 'Save purchase' }).click();
  await expect(page.getByText(`Stock updated: +4 to ${product.name}`)).toBeVisible();
  await expect(page.getByText(names.kept).first()).toBeVisible();
  await expect(page.getByText(names.merged)).toHaveCount(0);
  await expect(page.locator('#debt-outstanding')).toHaveText('₦240.00');

  // The list names the kept supplier too, and offers neither of the two that went.
  await page.goto(till.url + '/inventory/purchases');
  await expect(page.getByRole('row', { name: new RegExp(names.kept) })).toHaveCount(1);
  const filter = page.locator('select[name="supplier_uuid"]');
  await expect(filter.locator('option', { hasText: names.merged })).toHaveCount(0);
  await expect(filter.locator('option', { hasText: names.dropped })).toHaveCount(0);
});
