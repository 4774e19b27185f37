// The menu on a till's 1366 px screen stays on one line, its drop-downs lead to their pages, and on a
// phone it folds behind the toggler.
const { test, expect } = require('@playwright/test');
const { state, signIn: signInAs } = require('../tills');

const stamp = Date.now().toString(36);
const manager = { username: `menu_${stamp}`, password: 'menu-pass-1' };

test.beforeAll(async () => {
  const { stock: till } = state().tills;
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: { ...manager, role: 'admin' } }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
});

async function signIn(page, url) {
  await signInAs(page, url, manager);
}

test('a manager\'s menu fits a till screen and its drop-downs open their pages', async ({ page }) => {
  const { stock: till } = state().tills;
  await page.setViewportSize({ width: 1366, height: 768 });
  await signIn(page, till.url);

  const bar = page.locator('nav.navbar').first();
  const box = await bar.boundingBox();
  expect(box.height).toBeLessThan(70);
  const user = await page.getByTestId('signed-in-user').boundingBox();
  expect(user.x + user.width).toBeLessThanOrEqual(1366);

  await page.getByRole('button', { name: 'Stock' }).click();
  await page.locator('.dropdown-menu.show').getByRole('link', { name: 'Suppliers' }).click();
  await expect(page).toHaveURL(/\/inventory\/suppliers/);
  await expect(page.getByRole('button', { name: 'Stock' })).toHaveClass(/active/);

  await page.getByRole('button', { name: 'Manage' }).click();
  await page.locator('.dropdown-menu.show').getByRole('link', { name: 'Sync' }).click();
  await expect(page).toHaveURL(/\/sync/);
});

test('on a phone the menu folds behind the toggler', async ({ page }) => {
  const { stock: till } = state().tills;
  await page.setViewportSize({ width: 360, height: 740 });
  await signIn(page, till.url);
  await expect(page.getByRole('button', { name: 'Stock' })).toBeHidden();
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.getByRole('button', { name: 'Stock' }).click();
  await expect(page.getByRole('link', { name: 'Products' })).toBeVisible();
});
