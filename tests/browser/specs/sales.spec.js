// The sales history of a manager's day: a sale rung up on the till is found in the history, a quantity
// is lowered in the edit dialog (the total and the stock follow), and the sale is deleted (the stock
// comes back).
const { test, expect } = require('@playwright/test');
const { state, sellInCash } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const manager = { username: `mgr_${stamp}`, password: 'manager-pass-1' };
const beans = { name: `Beans ${stamp}`, barcode: `BN${stamp}`, price: 200, cost: 120, stock: 10 };

test.beforeAll(async () => {
  const { second: till } = state().tills;
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: { ...manager, role: 'admin' }, products: [beans] }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
});

async function stockOnShelf(page, url) {
  await page.goto(url + '/inventory/?search=' + encodeURIComponent(beans.name));
  return page.locator('#products tr', { hasText: beans.name }).locator('td').nth(6);
}

test('a sale from the till is edited down and then deleted, and the stock follows', async ({ page }) => {
  const { second: till } = state().tills;
  await page.goto(till.url + '/auth/login');
  await page.getByLabel('Username').fill(manager.username);
  await page.getByLabel('Password').fill(manager.password);
  await page.getByRole('button', { name: 'Sign in' }).click();

  await sellInCash(page, till.url, beans, 3, 600);
  const sale = page.url().split('/').pop();
  await expect(await stockOnShelf(page, till.url)).toHaveText(/^7(\.0+)?$/);

  await page.goto(till.url + '/sales/');
  await page.getByRole('link', { name: 'All dates' }).click();
  await page.getByLabel('Search sales').fill(sale.slice(0, 8));
  const row = page.locator(`#sales tr[data-sale="${sale}"]`);
  await expect(row).toBeVisible();
  await expect(row.getByTestId('sale-total')).toHaveText('₦600.00');

  await row.getByRole('button', { name: 'Edit' }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByLabel(`Quantity of ${beans.name}`)).toHaveValue('3');
  await dialog.getByLabel(`Quantity of ${beans.name}`).fill('1');
  await expect(dialog.getByTestId('edit-total')).toHaveText('₦200.00');
  await dialog.getByLabel('Amount paid').fill('200');
  await dialog.getByRole('button', { name: 'Save changes' }).click();
  await expect(page.getByText('Sale updated successfully!')).toBeVisible();
  await expect(row.getByTestId('sale-total')).toHaveText('₦200.00');
  await row.getByRole('button', { name: 'Edit' }).click();
  await expect(dialog.getByTestId('line-stock')).toHaveText('In stock: 9');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(await stockOnShelf(page, till.url)).toHaveText(/^9(\.0+)?$/);

  await page.goto(till.url + '/sales/?start_date=&end_date=');
  page.once('dialog', (d) => d.accept());
  await page.locator(`#sales tr[data-sale="${sale}"]`).getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByText('Sale deleted successfully and stock restored.')).toBeVisible();
  await expect(page.locator(`#sales tr[data-sale="${sale}"]`)).toHaveCount(0);
  await expect(await stockOnShelf(page, till.url)).toHaveText(/^10(\.0+)?$/);
});
