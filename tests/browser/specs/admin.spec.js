// Running the store's accounts from the pages: an admin creates a colleague who waits for the owner, the
// owner approves the new admin, and the new admin blocks a cashier, who is signed out at once.
const { test, expect } = require('@playwright/test');
const { state, signIn, registerAndEnrol } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const senior = { username: `senior_${stamp}`, password: 'senior-pass-1' };
const cashier = { username: `cash_${stamp}`, password: 'cashier-pass-1' };
const fresh = { name: `Nova ${stamp}`, username: `nova_${stamp}`, password: 'nova-pass-12' };
const owner = { name: 'Olu Owner', username: `olu_${stamp}`, password: 'owner-pass-12', shop: `Olu Stores ${stamp}` };

test.beforeAll(async ({ browser }) => {
  const { admin: till } = state().tills;
  const page = await browser.newPage();
  await registerAndEnrol(page, till.url, owner, `A${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`);
  await page.close();
  for (const user of [{ ...senior, role: 'admin' }, { ...cashier, role: 'cashier' }]) {
    const r = await fetch(till.url + '/_test/seed', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ user }),
    });
    if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
  }
});

test('an owner approves a new admin, who blocks a cashier, who is signed out', async ({ page, browser }) => {
  const { admin: till } = state().tills;

  // An admin's new account waits for the owner.
  await signIn(page, till.url, senior);
  await page.goto(till.url + '/user/create');
  await page.getByLabel('Full name').fill(fresh.name);
  await page.getByLabel('User name').fill(fresh.username);
  await page.getByLabel('Password').fill(fresh.password);
  await page.getByLabel('Role').selectOption('admin');
  await page.getByRole('button', { name: 'Create' }).click();
  await expect(page.getByText(`User "${fresh.name}" created successfully.`)).toBeVisible();
  await page.goto(till.url + '/auth/logout?force=1');
  await page.goto(till.url + '/auth/login');
  await page.getByLabel('Username').fill(fresh.username);
  await page.getByLabel('Password').fill(fresh.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByText('Your account is awaiting approval from the store owner.')).toBeVisible();

  // The owner approves it as an admin from the owner's page.
  await signIn(page, till.url, owner);
  await page.goto(till.url + '/owner/');
  const pending = page.getByTestId('pending-users').getByRole('row', { name: new RegExp(fresh.username) });
  await pending.getByRole('combobox').selectOption('admin');
  await pending.getByRole('button', { name: 'Approve' }).click();
  await expect(page.getByText(`User "${fresh.name}" approved as admin.`)).toBeVisible();

  // The cashier is at the till in another browser.
  const cashierContext = await browser.newContext();
  const cashierPage = await cashierContext.newPage();
  await signIn(cashierPage, till.url, cashier);
  await cashierPage.goto(till.url + '/user/profile');
  await expect(cashierPage.getByTestId('profile-username')).toHaveText(cashier.username);

  // The new admin signs in and blocks the cashier.
  await signIn(page, till.url, fresh);
  await page.goto(till.url + '/user/manage');
  await page.getByRole('row', { name: new RegExp(cashier.username) }).getByRole('link', { name: 'Edit' }).click();
  await page.getByLabel('Blocked (cannot sign in)').check();
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('updated successfully.')).toBeVisible();
  await expect(page.getByRole('row', { name: new RegExp(cashier.username) })).toContainText('blocked');

  // The cashier's next request finds them signed out.
  await cashierPage.reload();
  await expect(cashierPage).toHaveURL(/\/auth\/login/);
  await expect(cashierPage.getByTestId('signed-in-user')).toHaveCount(0);
  await cashierPage.getByLabel('Username').fill(cashier.username);
  await cashierPage.getByLabel('Password').fill(cashier.password);
  await cashierPage.getByRole('button', { name: 'Sign in' }).click();
  await expect(cashierPage.getByText('This account has been deactivated.')).toBeVisible();
  await cashierContext.close();
});
