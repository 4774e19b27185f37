// A credit customer's day: added from the till while selling, sold to on credit, a payment taken from
// the customer's details, and the balance and the segment seen on the customer pages.
const { test, expect } = require('@playwright/test');
const { state } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const manager = { username: `cmgr_${stamp}`, password: 'manager-pass-1' };
const yam = { name: `Yam ${stamp}`, barcode: `YM${stamp}`, price: 500, cost: 300, stock: 10 };
const buyer = { name: `Bisi ${stamp}`, phone: `080${Date.now().toString().slice(-8)}` };

test.beforeAll(async () => {
  const { second: till } = state().tills;
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: { ...manager, role: 'admin' }, products: [yam] }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
});

test('a customer added at the till buys on credit, pays part and is scored', async ({ page }) => {
  const { second: till } = state().tills;
  await page.goto(till.url + '/auth/login');
  await page.getByLabel('Username').fill(manager.username);
  await page.getByLabel('Password').fill(manager.password);
  await page.getByRole('button', { name: 'Sign in' }).click();

  await page.goto(till.url + '/pos/');
  await page.getByRole('button', { name: 'New', exact: true }).click();
  await page.getByLabel("New customer's name").fill(buyer.name);
  await page.getByLabel("New customer's phone").fill(buyer.phone);
  await page.getByLabel('May buy on credit').check();
  await page.getByRole('button', { name: 'Add customer' }).click();
  await expect(page.getByTestId('chosen-customer')).toContainText(buyer.name);
  await expect(page.getByTestId('chosen-customer')).toContainText('nothing owed');

  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  await search.fill(yam.barcode);
  await search.press('Enter');
  await expect(page.getByTestId('cart-total')).toHaveText('₦500.00');
  await page.getByLabel('Amount paid').fill('200');
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);
  const sale = page.url().split('/').pop();

  // The till finds the customer again with what they now owe.
  await page.goto(till.url + '/pos/');
  await page.getByLabel('Customer (for credit or store credit)').fill(buyer.phone);
  await page.getByLabel('Customer (for credit or store credit)').press('Enter');
  await expect(page.getByTestId('chosen-customer')).toContainText('owes ₦300.00');

  await page.goto(till.url + '/customer/');
  await page.getByLabel('Search customers').fill(buyer.phone);
  const row = page.locator('#customers tr', { hasText: buyer.name });
  await expect(row.getByTestId('balance')).toHaveText('owes ₦300.00');
  await expect(row.getByTestId('segment')).toHaveText('New');

  await row.getByRole('button', { name: 'Details' }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByTestId('net-balance')).toHaveText('₦300.00');
  await dialog.getByLabel('Payment for sale ' + sale.slice(0, 8).toUpperCase()).fill('100');
  await dialog.getByRole('button', { name: 'Take payment' }).click();
  await expect(dialog.getByText('Payment of ₦100.00 recorded. New balance: ₦200.00')).toBeVisible();
  await expect(dialog.getByTestId('net-balance')).toHaveText('₦200.00');
  await dialog.getByRole('button', { name: 'Close' }).first().click();
  await expect(page.locator('#customers tr', { hasText: buyer.name }).getByTestId('balance'))
    .toHaveText('owes ₦200.00');

  await page.goto(till.url + '/customer/analytics/rfm');
  await page.getByRole('button', { name: 'Score customers now' }).click();
  await expect(page.getByText('RFM values calculated successfully.')).toBeVisible();
  const scored = page.locator('#scored-customers tr', { hasText: buyer.name }).getByTestId('segment');
  await expect(scored).toHaveText(/^(champions|loyal|potential_loyalist|promising|attention_needed|at_risk|dormant|lost)$/);
  const segment = (await scored.textContent()).trim();
  await expect(page.locator('#segment-stats')).toContainText(segment);

  await page.goto(till.url + '/customer/');
  await expect(page.locator('#customers tr', { hasText: buyer.name }).getByTestId('segment')).toHaveText(segment);
});
