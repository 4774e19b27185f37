// Records the till's pages name that are gone by the time the cashier acts on them. A payout's expense
// category that the sync merged into another till's while the selling page was open: the till says so
// in the shop's words, pays nothing out of the drawer, and takes the payout once another category is
// chosen. A receipt asked for a sale that is not the shop's: the selling page says the sale is not
// there. On the stock till, with a cashier of its own.
const { test, expect } = require('@playwright/test');
const { state, seedTill } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const cashier = { username: `npcash_${stamp}`, password: 'cashier-pass-1' };

let fuel, bread;

test.beforeAll(async () => {
  const { stock: till } = state().tills;
  const seeded = await seedTill(till, { user: { ...cashier, role: 'cashier' },
                                    expense_categories: [`Fuel ${stamp}`, `Bread ${stamp}`] });
  [fuel, bread] = seeded.expense_categories;
});

async function signIn(page, till) {
  await page.goto(till.url + '/auth/login');
  await page.getByLabel('Username').fill(cashier.username);
  await page.getByLabel('Password').fill(cashier.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page).not.toHaveURL(/\/auth\/login/);
}

test('a payout to an expense category that no longer exists is refused and pays nothing out', async ({ page }) => {
  const { stock: till } = state().tills;
  await signIn(page, till);
  await page.goto(till.url + '/pos/');
  await page.getByLabel('Cash in the drawer now').fill('5000');
  await page.getByRole('button', { name: 'Open shift' }).click();
  const shiftState = page.getByTestId('shift-state');
  await expect(shiftState).toContainText('Cash expected in the drawer: ₦5,000.00.');

  const category = page.locator('#payout-category');
  await category.selectOption({ label: `Fuel ${stamp}` });
  await page.getByPlaceholder('Amount').fill('200');
  await page.getByPlaceholder('What for').fill('Generator fuel');
  // The sync merges the category into another till's "Fuel" while the page still lists it.
  await seedTill(till, { dropped_expense_categories: [fuel] });
  await page.getByRole('button', { name: 'Record payout' }).click();

  const message = page.locator('#pos-message');
  await expect(message).toHaveText('The chosen expense category no longer exists.');
  await expect(message).not.toContainText('error');
  await expect(shiftState).toContainText('Cash expected in the drawer: ₦5,000.00.');
  await expect(page.getByPlaceholder('What for')).toHaveValue('Generator fuel');

  await category.selectOption({ label: `Bread ${stamp}` });
  await page.getByRole('button', { name: 'Record payout' }).click();
  await expect(message).toHaveText('Payout recorded successfully.');
  await expect(shiftState).toContainText('Cash expected in the drawer: ₦4,800.00.');

  const closed = await page.request.post(till.url + '/pos/shift/close', { data: { actual_cash: 4800 } });
  expect((await closed.json()).shift.payouts).toBe(200);
  expect(bread).toBeTruthy();
});

test('a receipt asked for a sale the shop does not have is answered on the selling page', async ({ page }) => {
  const { stock: till } = state().tills;
  await signIn(page, till);
  await page.goto(till.url + '/pos/print_receipt/' + 'f'.repeat(8) + '-0000-4000-8000-' + '0'.repeat(12));
  await expect(page).toHaveURL(/\/pos\/$/);
  await expect(page.getByRole('alert').filter({ hasText: 'Sale not found.' })).toBeVisible();
  await expect(page.locator('body')).not.toContainText('The requested URL was not found');
});
