// The owner portal as the cloud service serves it: an owner registers, creates a second store with
// its branch, opens a branch, makes an enrolment code, adds and blocks a cashier, and saves the
// receipt settings, all through the pages.
const { test, expect } = require('@playwright/test');
const { state, serviceGet, signIn, registerOwner } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const owner = { name: 'Grace Owner', username: `grace_${stamp}`, password: 'portal-pass-1', shop: `Grace Foods ${stamp}` };

test('an owner registers on the portal and lands on the store', async ({ page }) => {
  const { portal } = state().tills;
  await registerOwner(page, portal.url, owner);
  await expect(page.getByTestId('portal-store-name')).toHaveText(owner.shop);
});

test('the owner creates a second store, opens a branch and makes an enrolment code', async ({ page }) => {
  const { portal } = state().tills;
  await signIn(page, portal.url, owner);
  await page.getByTestId('portal-nav').getByRole('link', { name: 'Stores' }).click();
  await page.getByRole('link', { name: 'New store' }).click();
  await page.getByLabel('Store name').fill(`${owner.shop} Annex`);
  await page.getByLabel('First branch').fill('Annex Road');
  await page.getByLabel('Code').fill('anx');
  await page.getByRole('button', { name: 'Create store' }).click();
  await expect(page.getByText(`Store "${owner.shop} Annex" created with branch "Annex Road".`)).toBeVisible();
  await expect(page.getByTestId('portal-store-name')).toHaveText(`${owner.shop} Annex`);

  await page.getByTestId('portal-nav').getByRole('link', { name: 'Branches' }).click();
  await page.getByLabel('Name', { exact: true }).fill('Market Stall');
  await page.getByRole('button', { name: 'Create branch' }).click();
  await expect(page.getByText('Branch "Market Stall" created.')).toBeVisible();
  const row = page.getByTestId('branch-list').locator('tr', { hasText: 'Market Stall' }).first();
  await expect(row).toContainText('inactive');
  await row.getByRole('button', { name: 'Activate' }).click();
  await expect(page.getByText('Branch activated.')).toBeVisible();

  await page.getByTestId('portal-nav').getByRole('link', { name: 'Tills' }).click();
  await page.getByLabel('Branch').selectOption({ label: 'Market Stall (MARKET)' });
  await page.getByLabel('Valid for (minutes)').fill('30');
  await page.getByRole('button', { name: 'Make enrolment code' }).click();
  const code = (await page.getByTestId('last-code-value').textContent()).trim();
  expect(code).toMatch(/^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$/);
  await expect(page.getByTestId('new-code-flash')).toContainText(code);
  await expect(page.getByTestId('pending-codes')).toContainText(code.slice(0, 4));
  await page.reload();
  await expect(page.getByTestId('new-code-flash')).toHaveCount(0);
  await expect(page.getByTestId('last-code-value')).toHaveText(code);
  // The cloud keeps the code's digest only.
  const [cloudOwner] = await serviceGet('user', { username: `eq.${owner.username}` });
  const stores = await serviceGet('store', { owner_id: `eq.${cloudOwner.uuid}`, name: `eq.${owner.shop} Annex` });
  const codes = await serviceGet('device_activation', { store_uuid: `eq.${stores[0].uuid}` });
  expect(codes).toHaveLength(1);
  expect(JSON.stringify(codes[0])).not.toContain(code);
});

test('the owner adds a cashier, blocks them and saves the receipt settings', async ({ page }) => {
  const { portal } = state().tills;
  await signIn(page, portal.url, owner);
  // A fresh sign-in starts on the first store; the owner switches to the new one.
  await page.getByTestId('store-switcher').click();
  await page.getByRole('link', { name: `${owner.shop} Annex` }).click();
  await expect(page.getByText(`Switched to ${owner.shop} Annex.`)).toBeVisible();
  await page.getByTestId('portal-nav').getByRole('link', { name: 'Staff' }).click();
  await page.getByLabel('Full name').fill('Chidi Cashier');
  await page.getByLabel('User name').fill(`chidi_${stamp}`);
  await page.getByLabel('Password', { exact: true }).fill('cashier-pass-1');
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  await expect(page.getByText('"Chidi Cashier" created as cashier.')).toBeVisible();
  const row = page.getByTestId('staff-list').locator('tr', { hasText: `chidi_${stamp}` });
  await expect(row.getByTestId('user-status')).toHaveText('active');
  await row.getByRole('button', { name: 'More' }).click();
  await row.getByRole('button', { name: 'Block' }).click();
  await expect(page.getByText('"Chidi Cashier" blocked.')).toBeVisible();
  await expect(page.getByTestId('staff-list').locator('tr', { hasText: `chidi_${stamp}` }).getByTestId('user-status'))
    .toHaveText('blocked');

  await page.getByTestId('portal-nav').getByRole('link', { name: 'Settings' }).click();
  await expect(page.getByLabel('Store name')).toHaveValue(`${owner.shop} Annex`);
  await page.getByLabel('Receipt footer').fill('Thank you for shopping with us');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await expect(page.getByText('Settings saved.')).toBeVisible();
  await expect(page.getByLabel('Receipt footer')).toHaveValue('Thank you for shopping with us');
});
