// Stocking a new till from the pages alone: a category, a product with a bulk unit, a search that finds
// it, and a CSV upload that a bad row stops whole until the row is mended.
const { test, expect } = require('@playwright/test');
const { state, signIn: signInAs, registerAndEnrol } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const owner = { name: 'Bola Stocker', username: `bola_${stamp}`, password: 'stock-the-shelves-1', shop: `Bola Mart ${stamp}` };
const HEADER = 'name,cost_price,selling_price,stock,sku,barcode,description,msrp,min_stock_level,max_stock_level,' +
  'location,category,supplier,expiry_date,unit,active,bulk_unit_name_1,bulk_quantity_in_unit_1,bulk_price_1,' +
  'bulk_unit_name_2,bulk_quantity_in_unit_2,bulk_price_2,bulk_unit_name_3,bulk_quantity_in_unit_3,bulk_price_3';

async function signIn(page, url) {
  await signInAs(page, url, owner);
}

test('an owner enrols a fresh till for a new store', async ({ page }) => {
  const { catalogue } = state().tills;
  const code = `C${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
  await registerAndEnrol(page, catalogue.url, owner, code);
  await signIn(page, catalogue.url);
});

test('a category and a product with a bulk unit, found by search', async ({ page }) => {
  const { catalogue } = state().tills;
  await signIn(page, catalogue.url);
  await page.goto(catalogue.url + '/inventory/categories');
  await page.getByLabel('Name').fill('Grains');
  await page.getByRole('button', { name: 'Save category' }).click();
  await expect(page.getByText('Category "Grains" added successfully.')).toBeVisible();

  await page.goto(catalogue.url + '/inventory/add');
  await page.getByLabel('Name').fill('Basmati Rice 5kg');
  await page.getByLabel('SKU').fill('RICE-5');
  await page.getByLabel('Cost price').fill('4000');
  await page.getByLabel('Selling price').fill('5000');
  await page.getByLabel('Opening stock').fill('30');
  await page.getByLabel('Category').selectOption({ label: 'Grains' });
  await page.getByRole('button', { name: 'Save product' }).click();
  await expect(page.getByText('Product added successfully.')).toBeVisible();

  const row = page.locator('#products tbody tr', { hasText: 'RICE-5' });
  await row.getByRole('link', { name: 'Bulk units' }).click();
  await page.getByLabel('Unit name').fill('Bag of 4');
  await page.getByLabel('Base units in one').fill('4');
  await page.getByLabel('Selling price').fill('19000');
  await page.getByLabel('Cost price').fill('16000');
  await page.getByRole('button', { name: 'Save bulk unit' }).click();
  await expect(page.getByText('Bulk price for Bag of 4 added successfully')).toBeVisible();

  await page.goto(catalogue.url + '/inventory/');
  await page.getByLabel('Search').fill('basmati');
  await page.getByRole('button', { name: 'Filter' }).click();
  const found = page.locator('#products tbody tr', { hasText: 'Basmati Rice 5kg' });
  await expect(found).toContainText('Grains');
  await expect(found).toContainText('Bag of 4');
  await expect(found).toContainText('30');
});

// At both till screen sizes: the refused form fits the screen as well.
for (const [size, mended] of [[{ width: 1366, height: 768 }, 'RICE-2'], [{ width: 1024, height: 768 }, 'RICE-3']]) {
test(`a product form refused for a taken SKU says so in a sentence and keeps what was typed (${size.width}×${size.height})`, async ({ page }) => {
  const { catalogue } = state().tills;
  await page.setViewportSize(size);
  await signIn(page, catalogue.url);
  await page.goto(catalogue.url + '/inventory/add');
  const typed = { Name: 'Brown Rice 2kg', SKU: 'RICE-5', Barcode: `BR${stamp}${size.width}`, 'Cost price': '1500',
                  'Selling price': '1900', 'Opening stock': '7', Location: 'Aisle 3' };
  for (const [label, value] of Object.entries(typed)) await page.getByLabel(label, { exact: true }).fill(value);
  await page.getByLabel('Category').selectOption({ label: 'Grains' });
  await page.getByRole('button', { name: 'Save product' }).click();
  await expect(page.getByText('Another product already uses this SKU. Choose a different SKU.')).toBeVisible();
  await expect(page.locator('body')).not.toContainText('constraint');
  await expect(page.locator('body')).not.toContainText('INSERT');
  for (const [label, value] of Object.entries(typed)) await expect(page.getByLabel(label, { exact: true })).toHaveValue(value);
  await expect(page.getByLabel('Category').locator('option:checked')).toHaveText('Grains');
  expect(await page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth)).toBe(true);

  // Mended, the same form saves.
  await page.getByLabel('SKU', { exact: true }).fill(mended);
  await page.getByRole('button', { name: 'Save product' }).click();
  await expect(page.getByText('Product added successfully.')).toBeVisible();

  // The edit form refused for the same reason keeps its typed fields too.
  await page.goto(catalogue.url + `/inventory/?search=${mended}`);
  await page.locator('#products tbody tr', { hasText: mended }).getByRole('link', { name: 'Edit' }).click();
  await page.getByLabel('Name', { exact: true }).fill('Brown Rice 2kg bag');
  await page.getByLabel('SKU', { exact: true }).fill('RICE-5');
  await page.getByLabel('Selling price').fill('2100');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByText('Another product already uses this SKU. Choose a different SKU.')).toBeVisible();
  await expect(page.getByLabel('Name', { exact: true })).toHaveValue('Brown Rice 2kg bag');
  await expect(page.getByLabel('SKU', { exact: true })).toHaveValue('RICE-5');
  await expect(page.getByLabel('Selling price')).toHaveValue('2100');
});
}

test('an upload with a bad row changes nothing; mended, it adds the products', async ({ page }) => {
  const { catalogue } = state().tills;
  await signIn(page, catalogue.url);
  const upload = async (csv) => {
    await page.goto(catalogue.url + '/inventory/upload_products');
    await page.getByLabel('CSV file').setInputFiles({ name: 'stock.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
    await page.getByRole('button', { name: 'Upload' }).click();
  };
  const oats = 'Rolled Oats,900,1200,12,OATS-1,,,,,,,Grains,,,Piece,TRUE,Carton,10,11500,,,,,,';
  await upload(`${HEADER}\n${oats}\nGreen Tea,"1,5",300,8,TEA-1,,,,,,,,,,Piece,TRUE,,,,,,,,,\n`);
  await expect(page.getByText('Upload failed at TEA-1. No products were added or updated.')).toBeVisible();
  await expect(page.locator('#upload-log')).toContainText("cost_price '1,5' is not a number");
  await page.goto(catalogue.url + '/inventory/?search=OATS');
  await expect(page.locator('#products')).toContainText('No products match.');

  await upload(`${HEADER}\n${oats}\nGreen Tea,1.5,300,8,TEA-1,,,,,,,,,,Piece,TRUE,,,,,,,,,\n`);
  await expect(page.getByText('Product data uploaded successfully.')).toBeVisible();
  await expect(page.locator('#upload-summary')).toContainText('Created: 2');
  await page.goto(catalogue.url + '/inventory/');
  await expect(page.locator('#products')).toContainText('Rolled Oats');
  await expect(page.locator('#products')).toContainText('Green Tea');
});

test('a negative price is refused on the form; an unusable bulk group is left out of an upload', async ({ page }) => {
  const { catalogue } = state().tills;
  await signIn(page, catalogue.url);
  await page.goto(catalogue.url + '/inventory/add');
  const typed = { Name: 'Millet 1kg', SKU: 'MILLET-1', 'Cost price': '700', 'Selling price': '-900', 'Opening stock': '5' };
  for (const [label, value] of Object.entries(typed)) await page.getByLabel(label, { exact: true }).fill(value);
  await page.getByRole('button', { name: 'Save product' }).click();
  await expect(page.getByText('Error adding product: Selling price cannot be negative')).toBeVisible();
  await expect(page.getByLabel('Selling price')).toHaveValue('-900');

  await page.goto(catalogue.url + '/inventory/upload_products');
  const millet = 'Millet 1kg,700,900,5,MILLET-1,,,,,,,Grains,,,Piece,TRUE,Sack,twelve,10000,Pack,6,5200,,,';
  await page.getByLabel('CSV file').setInputFiles({ name: 'millet.csv', mimeType: 'text/csv',
                                                   buffer: Buffer.from(`${HEADER}\n${millet}\n`) });
  await page.getByRole('button', { name: 'Upload' }).click();
  await expect(page.getByText('Product data uploaded successfully.')).toBeVisible();
  // The report says what it left out, beside a summary that counts no error.
  await expect(page.locator('#upload-summary')).toContainText('Errors: 0');
  await expect(page.locator('#upload-skipped')).toContainText('1 value could not be read and was skipped');
  await expect(page.locator('#upload-skipped')).toContainText('MILLET-1: Bulk unit 1 (Sack) was skipped: the quantity "twelve" is not a number.');
  await page.goto(catalogue.url + '/inventory/?search=MILLET');
  const row = page.locator('#products tbody tr', { hasText: 'MILLET-1' });
  await expect(row).toContainText('Pack');
  await expect(row).not.toContainText('Sack');
});

// Names reach these pages from every writer of the store, by sync too: a name made to break out of its
// attribute stays text (hovering or clicking runs nothing), and Edit still fills the form with it.
test('names that look like markup stay text on the category, supplier and bulk unit pages', async ({ page }) => {
  const { catalogue } = state().tills;
  await signIn(page, catalogue.url);
  const dialogs = [];
  page.on('dialog', async (dialog) => {
    dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  const names = ['x onmouseover=alert(1) y', `Tom's "Best" <b>x</b>`];
  const editFills = async (table, field, name) => {
    const edit = page.locator(`#${table} tbody tr`, { hasText: name }).getByRole('button', { name: 'Edit' });
    await edit.hover();
    await edit.click();
    await expect(page.locator(field)).toHaveValue(name);
  };

  for (const name of names) {
    await page.goto(catalogue.url + '/inventory/categories');
    await page.locator('#category-name').fill(name);
    await page.getByRole('button', { name: 'Save category' }).click();
    await expect(page.getByText(`Category "${name}" added successfully.`)).toBeVisible();

    await page.goto(catalogue.url + '/inventory/suppliers');
    await page.locator('#supplier-name').fill(name);
    await page.getByRole('button', { name: 'Save supplier' }).click();
    await expect(page.getByText(`Supplier "${name}" added successfully.`)).toBeVisible();

    await page.goto(catalogue.url + '/inventory/?search=RICE-5');
    await page.locator('#products tbody tr', { hasText: 'RICE-5' }).getByRole('link', { name: 'Bulk units' }).click();
    await page.getByLabel('Unit name').fill(name);
    await page.getByLabel('Base units in one').fill('2');
    await page.getByLabel('Selling price').fill('9800');
    await page.getByLabel('Cost price').fill('8000');
    await page.getByRole('button', { name: 'Save bulk unit' }).click();
    await expect(page.locator('#bulk-prices')).toContainText(name);
  }
  const bulkPage = page.url();
  for (const name of names) {
    await page.goto(catalogue.url + '/inventory/categories');
    await editFills('categories', '#category-name', name);
    // Its products panel names it as text too.
    await page.locator('#categories tbody tr', { hasText: name }).getByRole('button', { name: 'Products' }).click();
    await expect(page.locator('#product-links').getByRole('heading', { name: `Products in ${name}` })).toBeVisible();
    await page.goto(catalogue.url + '/inventory/suppliers');
    await editFills('suppliers', '#supplier-name', name);
    await page.locator('#suppliers tbody tr', { hasText: name }).getByRole('button', { name: 'Products' }).click();
    await expect(page.locator('#product-links').getByRole('heading', { name: `Products from ${name}` })).toBeVisible();
    await page.goto(bulkPage);
    await editFills('bulk-prices', '#unit_name', name);
  }
  expect(dialogs).toEqual([]);
});
