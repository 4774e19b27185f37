// Purchases as an owner records them: receive two products from a supplier, see their stock and cost
// move, pay half and see what is still owed; then resolve a missing-stock record as found.
const { test, expect } = require('@playwright/test');
const { state, signIn, registerAndEnrol } = require('../tills');

async function seed(url, products) {
  const r = await fetch(url + '/_test/seed', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ products }),
  });
  if (!r.ok) throw new Error('seed: ' + r.status + ' ' + (await r.text()));
  return (await r.json()).products;
}

test('an owner receives a purchase, pays half of it and resolves missing stock as found', async ({ page }) => {
  test.setTimeout(60000);
  const { purchases } = state().tills;
  const stamp = Date.now().toString(36);
  const owner = { name: 'Ada Buyer', username: `ada_${stamp}`, password: 'receive-the-goods-1', shop: `Ada Stores ${stamp}` };
  const code = `P${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
  await registerAndEnrol(page, purchases.url, owner, code);
  await signIn(page, purchases.url, owner);
  const [flour, sugar] = await seed(purchases.url, [
    { name: 'Purchase Flour', barcode: 'PF-1', price: 90, cost: 50, stock: 4 },
    { name: 'Purchase Sugar', barcode: 'PS-1', price: 60, cost: 30, stock: 0 },
  ]);

  await page.goto(purchases.url + '/inventory/purchases/new');
  const search = page.getByLabel('Search products');
  // A scanner types the barcode and Enter.
  await search.fill('PF-1');
  await search.press('Enter');
  await page.getByLabel('Quantity of Purchase Flour').fill('6');
  await page.getByLabel('Unit cost of Purchase Flour').fill('80');
  await search.fill('Purchase Sugar');
  await page.getByRole('button', { name: /Purchase Sugar · stock 0/ }).click();
  await page.getByLabel('Quantity of Purchase Sugar').fill('10');
  await page.getByLabel('Unit cost of Purchase Sugar').fill('40');
  await expect(page.locator('#order-total')).toHaveText('₦880.00');
  await expect(page.locator('#order-balance')).toHaveText('₦880.00');
  await page.getByRole('button', { name: 'Save purchase' }).click();

  await expect(page.getByText('Stock updated: +6 to Purchase Flour, +10 to Purchase Sugar. Prices updated: '
    + 'Purchase Flour: cost/pc ₦50.00 → ₦68.00 ↑ (WAC); Purchase Sugar: cost/pc ₦30.00 → ₦40.00 ↑ (WAC)')).toBeVisible();
  await expect(page.locator('#purchase-status')).toHaveText('unpaid');
  await expect(page.locator('#debt-outstanding')).toHaveText('₦880.00');
  const detail = page.url();

  // The form's search shows the new stock and weighted-average cost.
  await page.goto(purchases.url + '/inventory/purchases/new');
  await page.getByLabel('Search products').fill('Purchase');
  await expect(page.getByRole('button', { name: /Purchase Flour · stock 10 Piece · cost ₦68/ })).toBeVisible();
  await expect(page.getByRole('button', { name: /Purchase Sugar · stock 10 Piece · cost ₦40/ })).toBeVisible();

  await page.goto(detail);
  await page.getByLabel('Payment to the supplier').fill('440');
  await page.getByRole('button', { name: 'Record payment' }).click();
  await expect(page.getByText('Payment of ₦440.00 recorded.')).toBeVisible();
  await expect(page.locator('#purchase-status')).toHaveText('partial');
  await expect(page.locator('#purchase-balance')).toHaveText('₦440.00');
  await expect(page.locator('#debt-outstanding')).toHaveText('₦440.00');
  await expect(page.locator('#debt-status')).toHaveText('Outstanding');

  await page.goto(purchases.url + '/inventory/purchases');
  await expect(page.locator('#total-balance')).toContainText('₦440.00');

  // Two bags of sugar go missing, then turn up again.
  await page.goto(purchases.url + '/inventory/adjust-stock/' + sugar);
  await page.getByLabel('Change (use a minus sign to take stock out)').fill('-2');
  await page.getByLabel('Reason').fill('Not on the shelf at the count');
  await page.getByRole('button', { name: 'Apply adjustment' }).click();
  await expect(page.getByText('2 Piece recorded as missing inventory.')).toBeVisible();

  await page.goto(purchases.url + '/inventory/missing-stock?product_search=Purchase%20Sugar');
  const row = page.getByRole('row', { name: /Purchase Sugar/ });
  await row.getByLabel('Found quantity').fill('2');
  await row.getByRole('button', { name: 'Resolve' }).click();
  await expect(page.getByText('Purchase Sugar: 2 found & restored. Fully resolved.')).toBeVisible();
  await expect(page.getByText('No missing-stock records match.')).toBeVisible();

  await page.goto(purchases.url + '/inventory/stock-movements/' + sugar);
  await expect(page.locator('#product-stock')).toHaveText('10.000');
  expect(flour).toBeTruthy();
});
