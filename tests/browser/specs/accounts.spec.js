// One owner across the seams of the system: registered on a till, which is enrolled and sells; the same
// account signs in to the owner portal (the program run as the cloud service) through its form, sees the
// till's sale, its stock and its tills, and revokes the till, which is refused at its next sign-in; the
// owner then changes the password on a second till, and after its sync the portal takes only the new one.
const { test, expect } = require('@playwright/test');
const { state, serviceGet, signIn, registerAndEnrol, sellInCash } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const owner = { name: 'Seam Owner', username: `seam_${stamp}`, password: 'till-made-pass-1', shop: `Seam Stores ${stamp}` };
const newPassword = 'changed-on-till-2';
const beans = { name: `Beans ${stamp}`, barcode: `BN${stamp}`, price: 300, cost: 120, stock: 10 };
let store;
let firstTill;

async function portalSignIn(page, password) {
  const { portal_real: portal } = state().tills;
  await page.goto(portal.url + '/auth/login');
  await page.getByLabel('Username').fill(owner.username);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

test('the owner registers on a till, enrols it and sells', async ({ page }) => {
  const { seam_a: till } = state().tills;
  store = await registerAndEnrol(page, till.url, owner, `SEAM-${stamp.slice(-4).toUpperCase()}-A1`);
  const devices = await serviceGet('device_registry', { store_uuid: `eq.${store}` });
  expect(devices).toHaveLength(1);
  firstTill = devices[0].uuid;
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ products: [beans] }),
  });
  expect(r.ok).toBeTruthy();

  await signIn(page, till.url, owner);
  await sellInCash(page, till.url, beans, 2, 600);
  // Signing out syncs: the sale reaches the cloud.
  await page.goto(till.url + '/auth/logout?force=1');
  await expect.poll(async () => (await serviceGet('sale', { store_uuid: `eq.${store}` })).length, { timeout: 20000 }).toBe(1);
});

test('the till-made owner signs in to the portal and sees the till\'s sale, stock and tills', async ({ page }) => {
  await portalSignIn(page, owner.password);
  await expect(page.getByTestId('signed-in-user')).toContainText(owner.username);
  await page.getByTestId('portal-nav').getByRole('link', { name: 'Overview' }).click();
  await expect(page.getByTestId('portal-store-name')).toHaveText(owner.shop);
  await expect(page.getByTestId('total-tx')).toHaveText('1');
  await expect(page.getByTestId('total-revenue')).toContainText('600.00');

  await page.getByTestId('portal-nav').getByRole('link', { name: 'Inventory' }).click();
  const row = page.getByTestId('inventory-list').locator('tr', { hasText: beans.name });
  await expect(row).toContainText('8');

  await page.getByTestId('portal-nav').getByRole('link', { name: 'Tills' }).click();
  const till = page.getByTestId('device-list').locator('tr', { hasText: firstTill.slice(0, 8) });
  await expect(till.getByTestId('device-state')).toHaveText('active');
  page.once('dialog', (dialog) => dialog.accept());
  await till.getByRole('button', { name: 'Revoke' }).click();
  await expect(page.getByTestId('device-list').locator('tr', { hasText: firstTill.slice(0, 8) }).getByTestId('device-state'))
    .toContainText('revoked');
});

test('the revoked till is refused once it has heard from the cloud', async ({ page }) => {
  const { seam_a: till } = state().tills;
  // The till learns of it at its next exchange with the cloud (a sign-in's own sync, or its next tick);
  // from then on it no longer opens its selling screen, for this owner or anyone.
  await page.goto(till.url + '/auth/login');
  await page.getByLabel('Username').fill(owner.username);
  await page.getByLabel('Password').fill(owner.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect.poll(async () => {
    await page.goto(till.url + '/pos/');
    return page.url();
  }, { timeout: 15000 }).not.toContain('/pos/');
  await expect(page.getByLabel('Scan a barcode or search by name or SKU')).toHaveCount(0);
  await page.goto(till.url + '/auth/logout?force=1');
  await page.goto(till.url + '/pos/');
  await expect(page.getByText(/This till (was revoked or suspended by the store owner|is not linked to a store yet)\./))
    .toBeVisible();
});

test('a password changed on a second till is the only one the portal takes after the sync', async ({ page }) => {
  const { seam_b: till } = state().tills;
  // The code comes from the portal's Tills page, as the owner makes it.
  await portalSignIn(page, owner.password);
  await page.getByTestId('portal-nav').getByRole('link', { name: 'Tills' }).click();
  await page.getByLabel('Branch').last().selectOption({ index: 0 });
  await page.getByRole('button', { name: 'Make enrolment code' }).click();
  const code = (await page.getByTestId('last-code-value').textContent()).trim();

  await page.goto(till.url + '/auth/activate');
  await page.getByLabel('Enrolment code').fill(code);
  await page.getByRole('button', { name: 'Enrol' }).click();
  await expect(page.getByText(`— ${owner.shop}.`)).toBeVisible();
  // The second till has never seen the owner: the cloud vouches for the password at the first sign-in.
  await signIn(page, till.url, owner);
  await page.goto(till.url + '/user/profile');
  await page.getByLabel('Current password').fill(owner.password);
  await page.getByLabel('New password', { exact: true }).fill(newPassword);
  await page.getByLabel('Repeat the new password').fill(newPassword);
  await page.getByRole('button', { name: 'Change password' }).click();
  await expect(page.getByText('Password updated successfully.')).toBeVisible();
  await page.goto(till.url + '/auth/logout?force=1');

  await portalSignIn(page, owner.password);
  await expect(page.getByText('Invalid username or password.')).toBeVisible();
  await portalSignIn(page, newPassword);
  await expect(page.getByTestId('signed-in-user')).toContainText(owner.username);
  await expect(page.getByTestId('portal-store-name')).toHaveText(owner.shop);
});
