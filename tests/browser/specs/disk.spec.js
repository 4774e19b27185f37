// The till whose data folder sits on a small file system that fills up: the cashier rings a cart, the
// disk is full, and checkout says so in one plain sentence; a retry sells nothing; once space is freed
// the sale goes through, once. While the disk is full every page says so in a banner that fits the
// till's screens, and a scan that could not be kept says so instead of showing a line the cart lacks.
const { test, expect } = require('@playwright/test');
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { state, seedTill, signIn } = require('../tills');
const { tillScreens, expectBannerFits } = require('../fit');

const stamp = Date.now().toString(36);
const cashier = { username: `disk_${stamp}`, password: 'cashier-pass-1' };
const tea = { name: `Tea ${stamp}`, barcode: `TE${stamp}`, price: 300, cost: 100, stock: 10 };
const FULL = "The till's disk is full: the sale was not recorded. Free some space on the till's disk and try again.";
const CHANGE_NOT_SAVED =
  "The till's disk is full: this change could not be saved. Free some space on the till's disk and try again.";

function filler() { return path.join(state().disk.dir, 'filler'); }

// What the till holds, after emptying its write-ahead log so that the next write needs new space.
async function holds() {
  const r = await fetch(state().tills.disk.url + '/_test/disk', { method: 'POST' });
  if (!r.ok) throw new Error(`disk endpoint: ${r.status} ${await r.text()}`);
  return r.json();
}

// Writes the filler file until the disk takes no more (dd ends on "No space left on device").
async function fillDisk() {
  await holds();
  try {
    execFileSync('dd', ['if=/dev/zero', `of=${filler()}`, 'bs=64k'], { stdio: 'pipe' });
  } catch (e) {
    if (!String(e.stderr).includes('No space left')) throw e;
  }
}

test.afterAll(() => fs.rmSync(filler(), { force: true }));

test('a full disk refuses the sale in a sentence, a retry sells nothing, and freed space sells it once', async ({ page }) => {
  const { disk: till } = state().tills;
  const seeded = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: { ...cashier, role: 'cashier' }, products: [tea] }),
  });
  expect(seeded.ok).toBeTruthy();
  await page.goto(till.url + '/auth/login');
  await page.getByLabel('Username').fill(cashier.username);
  await page.getByLabel('Password').fill(cashier.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  await expect(search).toBeVisible();
  await search.fill(tea.barcode);
  await search.press('Enter');
  await expect(page.getByRole('cell', { name: tea.name })).toBeVisible();
  await expect(page.getByTestId('cart-total')).toHaveText('₦300.00');
  const before = await holds();

  await fillDisk();
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page.getByText(FULL)).toBeVisible();
  await expect(page.getByText('Internal Server Error')).toHaveCount(0);
  await expect(page).toHaveURL(/\/pos\/?$/);
  await expect(page.getByTestId('cart-total')).toHaveText('₦300.00');

  // The cashier tries again while the disk is still full: the same sentence, and no sale.
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page.getByText(FULL)).toBeVisible();
  expect(await holds()).toEqual(before);

  // Space freed: the cart that stayed is sold, once, and the next cart starts empty.
  fs.rmSync(filler());
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);
  await expect(page.getByTestId('receipt')).toContainText(tea.name);
  expect(await holds()).toEqual({ sales: before.sales + 1, sale_items: before.sale_items + 1 });
  await page.getByRole('link', { name: 'Back to the till' }).click();
  await expect(page.getByTestId('cart-total')).toHaveText('₦0.00');
  await expect(page.getByTestId('disk-banner')).toHaveCount(0);
});

// While a write is refused for the full disk, every page says so at the top; on either till screen the
// banner fits the width and leaves the page's heading, the menu and "Sign out" clear.
for (const size of tillScreens) {
  test(`the full-disk banner fits a ${size.width}×${size.height} screen and covers neither heading nor menu`, async ({ page }) => {
    const { disk: till } = state().tills;
    const who = { username: `disk_${size.width}_${stamp}`, password: cashier.password };
    const item = { ...tea, name: `Tea ${size.width} ${stamp}`, barcode: `TE${size.width}${stamp}` };
    await seedTill(till, { user: { ...who, role: 'cashier' }, products: [item] });
    await page.setViewportSize(size);
    await signIn(page, till.url, who);
    await page.goto(till.url + '/pos/');
    const search = page.getByLabel('Scan a barcode or search by name or SKU');
    await search.fill(item.barcode);
    await search.press('Enter');
    await expect(page.getByRole('cell', { name: item.name })).toBeVisible();

    await fillDisk();
    await page.getByRole('button', { name: 'Check out' }).click();
    await expect(page.getByText(FULL)).toBeVisible();
    await page.goto(till.url + '/customer/');
    const banner = page.getByTestId('disk-banner');
    await expect(banner).toHaveText("The till's disk is full: the last change could not be saved. Free some space on the till's disk and try again.");
    await expectBannerFits(page, banner, size, [
      ['the main heading', page.getByRole('heading', { name: 'Customers', level: 1 })],
      ['the menu', page.locator('#main-menu')],
      ['"Sign out"', page.getByRole('link', { name: 'Sign out' })],
    ]);

    // Space freed: the kept cart is sold and the banner goes.
    fs.rmSync(filler());
    await page.goto(till.url + '/pos/');
    await page.getByRole('button', { name: 'Check out' }).click();
    await expect(page).toHaveURL(/\/pos\/print_receipt\//);
    await page.goto(till.url + '/customer/');
    await expect(page.getByRole('heading', { name: 'Customers', level: 1 })).toBeVisible();
    await expect(banner).toHaveCount(0);
  });
}

test('a scan on a full disk says the cart was not changed, and the cart holds what the page shows', async ({ page }) => {
  const { disk: till } = state().tills;
  await signIn(page, till.url, cashier);
  await page.goto(till.url + '/pos/');
  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  await expect(search).toBeVisible();
  await expect(page.getByTestId('cart-total')).toHaveText('₦0.00');

  await fillDisk();
  await search.fill(tea.barcode);
  await search.press('Enter');
  await expect(page.getByText(CHANGE_NOT_SAVED)).toBeVisible();
  await expect(page.getByTestId('cart-total')).toHaveText('₦0.00');
  // The page read again shows the same cart: nothing was kept that the cashier was not told of.
  await page.reload();
  await expect(page.getByTestId('cart-total')).toHaveText('₦0.00');

  fs.rmSync(filler());
  await search.fill(tea.barcode);
  await search.press('Enter');
  await expect(page.getByTestId('cart-total')).toHaveText('₦300.00');
  await page.reload();
  await expect(page.getByTestId('cart-total')).toHaveText('₦300.00');
});
