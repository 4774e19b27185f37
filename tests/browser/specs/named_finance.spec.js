// Records another tab removed: the owner saves the edit of a debt that a second tab has just deleted,
// and asks for the details of a debt a second tab deleted; the till refuses each in the shop's words
// (the register's flash; the details' JSON answer) and changes nothing.
// The second till serves it, once the sign-in spec has enrolled it (as for the other finance specs).
const { test, expect } = require('@playwright/test');
const { state, signIn: signInAs, seedTill } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const owner = { username: `ownnr_${stamp}`, password: 'owner-pass-1' };

test.beforeAll(async () => {
  const { second: till } = state().tills;
  await seedTill(till, { user: { ...owner, role: 'owner' } });
});

// A debt on the owner's screen, in the register and in an edit form, while a second tab deletes it.
async function debtDeletedElsewhere(page, context, till, lender) {
  await page.goto(till.url + '/finance/financial_instruments?type=Debt');
  await page.getByRole('button', { name: 'New debt' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Lender or creditor (when not a customer)').fill(lender);
  await dialog.getByLabel('Amount', { exact: true }).fill('900');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('Financial instrument created successfully.')).toBeVisible();
  const row = page.locator('#instrument-table tbody tr', { hasText: lender });
  await expect(row).toHaveCount(1);

  const other = await context.newPage();
  await other.goto(till.url + '/finance/financial_instruments?type=Debt');
  other.once('dialog', (d) => d.accept());
  await other.locator('#instrument-table tbody tr', { hasText: lender }).locator('.js-delete-instrument').click();
  await expect(other.locator('#instrument-table tbody tr', { hasText: lender })).toHaveCount(0);
  await other.close();
  return row;
}

test('a debt deleted in another tab is refused by name when its edit is saved', async ({ page, context }) => {
  const { second: till } = state().tills;
  await signInAs(page, till.url, owner);
  const lender = `Edited lender ${stamp}`;
  const row = await debtDeletedElsewhere(page, context, till, lender);
  await row.getByRole('button', { name: 'Edit' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Amount', { exact: true }).fill('950');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await expect(page).toHaveURL(/\/finance\/financial_instruments\?type=Debt$/);
  await expect(page.getByText('Financial instrument not found.')).toBeVisible();
  await expect(page.locator('body')).not.toContainText('requested URL');
  await expect(page.locator('#instrument-table tbody tr', { hasText: lender })).toHaveCount(0);
});

test('a debt deleted in another tab answers its details in the shop\'s words', async ({ page, context }) => {
  const { second: till } = state().tills;
  await signInAs(page, till.url, owner);
  const lender = `Detailed lender ${stamp}`;
  await page.goto(till.url + '/finance/financial_instruments?type=Debt');
  await page.getByRole('button', { name: 'New debt' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Lender or creditor (when not a customer)').fill(lender);
  await dialog.getByLabel('Amount', { exact: true }).fill('900');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('Financial instrument created successfully.')).toBeVisible();
  const row = page.locator('#instrument-table tbody tr', { hasText: lender });
  const details = (await row.locator('.js-delete-instrument').getAttribute('data-url')).replace(/\/delete$/, '/details');
  expect((await page.request.get(till.url + details)).status()).toBe(200);

  const other = await context.newPage();
  await other.goto(till.url + '/finance/financial_instruments?type=Debt');
  other.once('dialog', (d) => d.accept());
  await other.locator('#instrument-table tbody tr', { hasText: lender }).locator('.js-delete-instrument').click();
  await expect(other.locator('#instrument-table tbody tr', { hasText: lender })).toHaveCount(0);
  await other.close();

  // The first tab still lists it; its details, and a deletion of one of no row, are refused in JSON.
  const shown = await page.request.get(till.url + details);
  expect(shown.status()).toBe(404);
  expect(await shown.json()).toEqual({ error: 'Financial instrument not found.' });
  const gone = await page.request.post(till.url + '/finance/financial_instruments/no-such-record/delete');
  expect(gone.status()).toBe(404);
  expect(await gone.json()).toEqual({ error: 'Financial instrument not found.' });
});
