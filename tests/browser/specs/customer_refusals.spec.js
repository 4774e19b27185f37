// A manager types a credit limit that is no number on the customer forms: the page says which field is
// wrong, keeps what was typed, and takes the form once the limit is mended. On the till enrolled into
// a local store (the stock till), with a manager of its own.
const { test, expect } = require('@playwright/test');
const { state } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const manager = { username: `crmgr_${stamp}`, password: 'manager-pass-1' };
const customer = { name: `Kemi ${stamp}`, phone: `081${Date.now().toString().slice(-8)}` };

test.beforeAll(async () => {
  const { stock: till } = state().tills;
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: { ...manager, role: 'admin' } }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
});

test('a credit limit that is no number is refused by name on adding and editing a customer', async ({ page }) => {
  const { stock: till } = state().tills;
  await page.goto(till.url + '/auth/login');
  await page.getByLabel('Username').fill(manager.username);
  await page.getByLabel('Password').fill(manager.password);
  await page.getByRole('button', { name: 'Sign in' }).click();

  await page.goto(till.url + '/customer/');
  await page.getByRole('link', { name: 'Add customer' }).click();
  await page.getByLabel('Name').fill(customer.name);
  await page.getByLabel('Phone').fill(customer.phone);
  await page.getByLabel('May buy on credit').check();
  const limit = page.getByLabel('Credit limit (0 for no limit)');
  await limit.fill('ten');
  await page.getByRole('button', { name: 'Add customer' }).click();

  await expect(page.getByRole('alert')).toContainText('Credit limit must be a number.');
  await expect(page.getByRole('alert')).not.toContainText('Invalid number');
  await expect(page.getByLabel('Name')).toHaveValue(customer.name);
  await expect(page.getByLabel('Phone')).toHaveValue(customer.phone);
  await expect(page.getByLabel('May buy on credit')).toBeChecked();
  await expect(limit).toHaveValue('ten');

  await limit.fill('5000');
  await page.getByRole('button', { name: 'Add customer' }).click();
  await expect(page.getByText('Customer added successfully!')).toBeVisible();

  await page.getByLabel('Search customers').fill(customer.phone);
  await page.locator('#customers tr', { hasText: customer.name }).getByRole('link', { name: 'Edit' }).click();
  await expect(limit).toHaveValue(/^5000(\.0)?$/);
  for (const typed of ['Infinity', 'nan']) {
    await limit.fill(typed);
    await page.getByRole('button', { name: 'Save changes' }).click();
    await expect(page.getByRole('alert')).toContainText('Credit limit must be a number.');
    await expect(limit).toHaveValue(typed);
    await page.getByRole('alert').getByRole('button', { name: 'Close' }).click();
  }

  await limit.fill('7500');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await expect(page.getByText('Customer updated successfully!')).toBeVisible();
  await page.getByLabel('Search customers').fill(customer.phone);
  await page.locator('#customers tr', { hasText: customer.name }).getByRole('link', { name: 'Edit' }).click();
  await expect(limit).toHaveValue(/^7500(\.0)?$/);
});
