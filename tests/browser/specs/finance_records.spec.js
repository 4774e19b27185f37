// The money records of an owner's week: an expense is recorded and found in the register and its CSV
// file, an asset is bought and revalued (the register, the file and the equity follow), and a capital
// contribution is recorded on the owners' equity page.
// The second till serves it, once the sign-in spec has enrolled it (as for the till and sales specs).
const { test, expect } = require('@playwright/test');
const { state, signIn: signInAs } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const owner = { username: `own_${stamp}`, password: 'owner-pass-1' };

test.beforeAll(async () => {
  const { second: till } = state().tills;
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: { ...owner, role: 'owner' } }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
});

async function signIn(page, url) {
  await signInAs(page, url, owner);
}

test('an expense is recorded, listed and exported', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url);
  await page.goto(till.url + '/finance/expenses');
  const description = `Generator diesel ${stamp}`;
  await page.getByLabel('Description').fill(description);
  await page.getByLabel('Amount').fill('2500.50');
  await page.getByLabel('Category').selectOption({ label: 'Transportation' });
  await page.getByLabel('Notes').fill('20 litres, two cans');
  await page.getByRole('button', { name: 'Save expense' }).click();
  await expect(page.getByText('New expense added successfully.')).toBeVisible();
  const row = page.locator('#expense-table tr', { hasText: description });
  await expect(row).toContainText('Transportation');
  await expect(row).toContainText('2,500.50');

  const file = await page.request.get(till.url + '/finance/expenses/export?category=Transportation');
  expect(file.headers()['content-disposition']).toMatch(/^attachment;filename=expenses_\d{8}\.csv$/);
  const text = await file.text();
  expect(text).toContain(`${description},Transportation,2500.5,"20 litres, two cans",${owner.username}`);
});

// The till refuses an amount of nothing (a browser that does not check the form sends it): the register
// comes back with the refusal and the form as it was typed, once; opened again, the form is empty.
test('a refused expense keeps what was typed, once', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url);
  await page.goto(till.url + '/finance/expenses');
  const form = page.locator('#expense-form');
  await form.evaluate((f) => { f.noValidate = true; });
  const description = `Shop sign repaint ${stamp}`;
  await page.getByLabel('Description').fill(description);
  await page.getByLabel('Amount').fill('0');
  await page.getByLabel('Date', { exact: true }).fill('2026-11-03');
  await page.getByLabel('Category').selectOption({ label: 'Rent & Property' });
  await page.getByLabel('Notes').fill('two coats, red and white');
  await page.getByRole('button', { name: 'Save expense' }).click();

  await expect(page).toHaveURL(/\/finance\/expenses$/);
  await expect(page.getByText('Amount must be greater than zero.')).toBeVisible();
  await expect(page.getByLabel('Description')).toHaveValue(description);
  await expect(page.getByLabel('Amount')).toHaveValue('0');
  await expect(page.getByLabel('Date', { exact: true })).toHaveValue('2026-11-03');
  await expect(page.getByLabel('Category').locator('option:checked')).toHaveText('Rent & Property');
  await expect(page.getByLabel('Notes')).toHaveValue('two coats, red and white');
  await expect(page.locator('#expense-table')).not.toContainText(description);

  await page.reload();
  await expect(page.getByLabel('Description')).toHaveValue('');
  await expect(page.getByLabel('Notes')).toHaveValue('');
});

test('an asset is revalued and the register, the file and the equity follow', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url);
  await page.goto(till.url + '/finance/assets');
  const name = `Chest freezer ${stamp}`;
  await page.getByLabel('Name').fill(name);
  await page.getByLabel('Category').fill('Equipment & Machinery');
  await page.getByLabel('Purchase price').fill('100000');
  await page.getByLabel('Current value').fill('100000');
  await page.getByRole('button', { name: 'Save asset' }).click();
  await expect(page.getByText('New asset added successfully.')).toBeVisible();

  await page.getByLabel('Asset', { exact: true }).selectOption({ label: `${name} (100,000.00)` });
  await page.getByLabel('New value').fill('150000');
  await page.getByLabel('Reason').fill('Market price');
  await page.getByRole('button', { name: 'Revalue' }).click();
  await expect(page.getByText(`Asset ${name} revalued successfully. Value changed from ₦100,000.00 to ₦150,000.00`)).toBeVisible();
  const row = page.locator('#asset-table tr', { hasText: name });
  await expect(row).toContainText('150,000.00');
  await expect(page.locator('#equity-table')).toContainText(`Revaluation of ${name}: Market price`);

  const text = await (await page.request.get(till.url + '/finance/assets/export?category=' + encodeURIComponent('Equipment & Machinery'))).text();
  expect(text).toContain(`${name},Equipment & Machinery,,`);
  expect(text).toContain('100000.0,150000.0,-50000.0');
});

test('a capital contribution is recorded on the owners\' equity page', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url);
  await page.goto(till.url + '/finance/owners_equity');
  const before = await page.locator('#total-equity').textContent();
  await page.getByLabel('Type').selectOption('additional_investment');
  await page.getByLabel('Amount').fill('75000');
  await page.getByLabel('Reference').fill(`DEP-${stamp}`);
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('Additional Investment recorded successfully.')).toBeVisible();
  await expect(page.locator('#equity-table tr', { hasText: `DEP-${stamp}` })).toContainText('75,000.00');
  const parse = (t) => Number(t.replace(/[^0-9.-]/g, '')) * (t.includes('(') ? -1 : 1);
  const after = await page.locator('#total-equity').textContent();
  expect(parse(after) - parse(before)).toBeCloseTo(75000, 2);
});

test('a debt is entered, found by search and partly paid', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url);
  await page.goto(till.url + '/finance/financial_instruments?type=Debt');
  const lender = `Micro lender ${stamp}`;
  await page.getByRole('button', { name: 'New debt' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Lender or creditor (when not a customer)').fill(lender);
  await dialog.getByLabel('Amount', { exact: true }).fill('40000');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('Financial instrument created successfully.')).toBeVisible();

  await page.getByPlaceholder('Search name, supplier, notes, sale…').fill(lender);
  await page.getByRole('button', { name: 'Filter' }).click();
  const rows = page.locator('#instrument-table tbody tr');
  await expect(rows).toHaveCount(1);
  await expect(page.locator('#total-outstanding')).toHaveText('40,000.00');

  await rows.first().getByRole('button', { name: 'Pay' }).click();
  await page.getByLabel('Amount paid').fill('15000');
  await page.getByRole('button', { name: 'Record payment' }).click();
  await expect(page.getByText('Payment of ₦15,000.00 recorded.')).toBeVisible();
  const row = page.locator('#instrument-table tr', { hasText: lender });
  await expect(row).toContainText('25,000.00');
  await expect(row).toContainText('Paid ₦15,000.00 | Balance: ₦25,000.00');
});
