// Stock work as an owner does it: take stock out without calling it a correction and find it recorded
// as missing, move stock to the second branch, and read both in the product's movement history.
const { test, expect } = require('@playwright/test');
const { state } = require('../tills');

test('an owner adjusts stock down, sees the missing stock and transfers to the second branch', async ({ page }) => {
  const { stock } = state().tills;
  await page.goto(stock.url + '/auth/login');
  await page.getByLabel('Username').fill('stock_owner');
  await page.getByLabel('Password').fill('stock-pass-1');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByTestId('signed-in-user')).toContainText('stock_owner');

  await page.goto(stock.url + '/inventory/adjust-stock-all/');
  await page.getByPlaceholder('Search by name, SKU or barcode').fill('browser');
  const row = page.getByRole('row', { name: /Browser Rice/ });
  await row.getByRole('link', { name: 'Adjust' }).click();
  await expect(page.locator('#current-stock')).toHaveText('10.000');
  await page.getByLabel('Change (use a minus sign to take stock out)').fill('-3');
  await page.getByLabel('Reason').fill('Bags torn in the store room');
  await page.getByLabel('Shrinkage category').selectOption({ label: 'Physical Damage' });
  await page.getByRole('button', { name: 'Apply adjustment' }).click();

  await expect(page.getByText('Stock adjusted by -3. 3 Bag recorded as missing inventory.')).toBeVisible();
  const missing = page.locator('#missing-records');
  await expect(missing).toContainText('Physical Damage');
  await expect(missing).toContainText('Manual adjustment: Bags torn in the store room');
  await expect(page.locator('#pending-missing')).toHaveText('3.000');

  await page.getByRole('link', { name: 'Transfer', exact: true }).click();
  await page.getByLabel('Destination branch').selectOption({ label: 'Annex' });
  await page.getByLabel(/Quantity/).fill('2');
  await page.getByRole('button', { name: 'Transfer', exact: true }).click();
  await expect(page.getByText('Successfully transferred 2.0 units of Browser Rice to Annex')).toBeVisible();

  const history = page.locator('#movements tbody tr');
  await expect(history).toHaveCount(4);
  await expect(history.nth(0)).toContainText('transfer_in');
  await expect(history.nth(0)).toContainText('+2.000');
  await expect(history.nth(1)).toContainText('transfer_out');
  await expect(history.nth(1)).toContainText('-2.000');
  await expect(history.nth(2)).toContainText('adjustment');
  await expect(history.nth(2)).toContainText('-3.000');
  await expect(history.nth(3)).toContainText('baseline');
  await expect(page.locator('#product-stock')).toHaveText('7.000');
});
