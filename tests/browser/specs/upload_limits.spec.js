// Refusals an owner meets when stocking a till: a new product without a name, said in the words of the
// edit form with everything else kept as typed, and CSV uploads past the reader's cell limit or the till's
// body cap, each said in words that name the limit. None writes anything: the seeded till is left as it was.
const fs = require('fs');
const { test, expect } = require('@playwright/test');
const { state, signIn } = require('../tills');

const HEADER = 'name,cost_price,selling_price,stock,sku,barcode,description,msrp,min_stock_level,max_stock_level,' +
  'location,category,supplier,expiry_date,unit,active,bulk_unit_name_1,bulk_quantity_in_unit_1,bulk_price_1,' +
  'bulk_unit_name_2,bulk_quantity_in_unit_2,bulk_price_2,bulk_unit_name_3,bulk_quantity_in_unit_3,bulk_price_3';

const owner = { username: 'stock_owner', password: 'stock-pass-1' };

test('a new product without a name is refused as the edit refuses it, keeping what was typed', async ({ page }) => {
  const { stock } = state().tills;
  await signIn(page, stock.url, owner);
  await page.goto(stock.url + '/inventory/add');
  const typed = { SKU: 'NAMELESS-1', Barcode: `NL${Date.now()}`, 'Cost price': '120', 'Selling price': '150',
                  'Opening stock': '6', Location: 'Shelf 9' };
  for (const [label, value] of Object.entries(typed)) await page.getByLabel(label, { exact: true }).fill(value);

  // Left empty, the page itself asks for the name before anything is sent.
  await page.getByRole('button', { name: 'Save product' }).click();
  await expect(page).toHaveURL(/\/inventory\/add$/);
  expect(await page.getByLabel('Name', { exact: true }).evaluate((input) => input.validity.valueMissing)).toBe(true);

  // A name of spaces alone passes the page and is refused by the till.
  await page.getByLabel('Name', { exact: true }).fill('   ');
  await page.getByRole('button', { name: 'Save product' }).click();
  await expect(page.getByText('Error adding product: Product name is required')).toBeVisible();
  for (const [label, value] of Object.entries(typed)) await expect(page.getByLabel(label, { exact: true })).toHaveValue(value);

  await page.goto(stock.url + '/inventory/?search=NAMELESS-1');
  await expect(page.locator('#products')).toContainText('No products match.');
});

test('an upload with a cell past the limit is refused naming the limit', async ({ page }) => {
  const { stock } = state().tills;
  await signIn(page, stock.url, owner);
  await page.goto(stock.url + '/inventory/upload_products');
  // One description of 1 MiB: a readable CSV file whose cell passes the 128 KiB a cell may hold.
  const row = `Long Tea,1,2,3,LONG-TEA-1,,${'x'.repeat(1024 * 1024)},,,,,,,,Piece,TRUE,,,,,,,,,`;
  await page.getByLabel('CSV file').setInputFiles({ name: 'long.csv', mimeType: 'text/csv',
                                                   buffer: Buffer.from(`${HEADER}\n${row}\n`) });
  await page.getByRole('button', { name: 'Upload' }).click();
  await expect(page.getByText('Error reading CSV file: a cell on line 2 is longer than 128 KiB.')).toBeVisible();
  await expect(page.locator('body')).not.toContainText('not a readable CSV file');

  await page.goto(stock.url + '/inventory/?search=LONG-TEA-1');
  await expect(page.locator('#products')).toContainText('No products match.');
});

test('an upload larger than the body cap is refused naming the cap, not cut off', async ({ page }) => {
  const { stock } = state().tills;
  await signIn(page, stock.url, owner);
  await page.goto(stock.url + '/inventory/upload_products');
  // 65 MiB, past the 64 MiB a request may carry: the till answers without reading the file, and the
  // browser, still sending it, reads that answer rather than a reset connection.
  const big = test.info().outputPath('big.csv');
  fs.writeFileSync(big, `${HEADER}\n` + 'x'.repeat(65 * 1024 * 1024));
  await page.getByLabel('CSV file').setInputFiles(big);
  await page.getByRole('button', { name: 'Upload' }).click();
  await expect(page.getByText('Error reading CSV file: the file is larger than 64 MiB.')).toBeVisible();
  await expect(page).toHaveURL(/\/inventory\/upload_products$/);
  fs.rmSync(big);
});
