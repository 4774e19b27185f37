// Records removed in another tab while a page still shows them: the owner toggles or deletes a product
// that is gone, or files a category under a parent that is gone, and the till says so in its own words
// and changes nothing.
const { test, expect } = require('@playwright/test');
const { state, signIn } = require('../tills');

const stamp = Date.now().toString(36);

const owner = { username: 'stock_owner', password: 'stock-pass-1' };

test('a product deleted in another tab is not found when toggled or deleted from the list', async ({ page, context }) => {
  const { stock } = state().tills;
  await signIn(page, stock.url, owner);
  const name = `Tab Beans ${stamp}`;
  await page.goto(stock.url + '/inventory/add');
  await page.getByLabel('Name').fill(name);
  await page.getByLabel('SKU').fill(`BEANS-${stamp}`);
  await page.getByLabel('Cost price').fill('300');
  await page.getByLabel('Selling price').fill('450');
  await page.getByLabel('Opening stock').fill('4');
  await page.getByRole('button', { name: 'Save product' }).click();
  await expect(page.getByText('Product added successfully.')).toBeVisible();

  // This tab keeps the list open; the other deletes the product.
  await page.goto(stock.url + '/inventory/');
  const row = page.locator('#products tbody tr', { hasText: name });
  await expect(row).toBeVisible();
  const other = await context.newPage();
  await other.goto(stock.url + '/inventory/');
  other.once('dialog', (dialog) => dialog.accept());
  await other.locator('#products tbody tr', { hasText: name }).getByRole('button', { name: 'Delete' }).click();
  await expect(other.getByText('Product deleted.')).toBeVisible();
  await expect(other.locator('#products tbody tr', { hasText: name })).toHaveCount(0);

  // Deactivating it from the stale list: the refusal, and no product back in the list.
  const refusal = new Promise((resolve) => page.once('dialog', async (dialog) => {
    resolve(dialog.message());
    await dialog.accept();
  }));
  await row.getByRole('button', { name: 'Deactivate' }).click();
  expect(await refusal).toBe('Error toggling product status: Product not found.');

  // Deleting it again from the same stale list: said in a flash, not reported as done.
  page.once('dialog', (dialog) => dialog.accept());
  await row.getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByText('Error deleting product: Product not found.')).toBeVisible();
  await expect(page.getByText('Product deleted.')).toHaveCount(0);
  await expect(page.locator('body')).not.toContainText('The requested URL');
  await expect(page.locator('#products tbody tr', { hasText: name })).toHaveCount(0);
  await other.close();
});

test('a category filed under a parent another tab deleted is refused in words', async ({ page, context }) => {
  const { stock } = state().tills;
  await signIn(page, stock.url, owner);
  const parent = `Pulses ${stamp}`;
  const child = `Lentils ${stamp}`;
  await page.goto(stock.url + '/inventory/categories');
  await page.getByLabel('Name').fill(parent);
  await page.getByRole('button', { name: 'Save category' }).click();
  await expect(page.getByText(`Category "${parent}" added successfully.`)).toBeVisible();

  // This tab has the form filled with the parent chosen; the other deletes the parent.
  await page.getByLabel('Name').fill(child);
  await page.getByLabel('Parent').selectOption({ label: parent });
  const other = await context.newPage();
  await other.goto(stock.url + '/inventory/categories');
  other.once('dialog', (dialog) => dialog.accept());
  await other.getByRole('row', { name: new RegExp(parent) }).getByRole('button', { name: 'Delete' }).click();
  await expect(other.getByText(`Category "${parent}" has been deleted.`)).toBeVisible();

  await page.getByRole('button', { name: 'Save category' }).click();
  await expect(page.getByText('An error occurred: The chosen parent category no longer exists.')).toBeVisible();
  await expect(page.locator('body')).not.toContainText('could not be saved');
  await expect(page.getByRole('row', { name: new RegExp(child) })).toHaveCount(0);
  await other.close();
});
