// A cashier's day at the till: sign in, scan two products, change a quantity, check out in cash and see
// the receipt; a refusal shows on the page where the cashier is looking.
const { test, expect } = require('@playwright/test');
const { state } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const cashier = { username: `till_${stamp}`, password: 'cashier-pass-1' };
const rice = { name: `Rice ${stamp}`, barcode: `RC${stamp}`, price: 250, cost: 100, stock: 20 };
const soap = { name: `Soap ${stamp}`, barcode: `SP${stamp}`, price: 120, cost: 50, stock: 10 };

test.beforeAll(async () => {
  const { second: till } = state().tills;
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: { ...cashier, role: 'cashier' }, products: [rice, soap] }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
});

async function signIn(page) {
  const { second: till } = state().tills;
  await page.goto(till.url + '/auth/login');
  await page.getByLabel('Username').fill(cashier.username);
  await page.getByLabel('Password').fill(cashier.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByLabel('Scan a barcode or search by name or SKU')).toBeVisible();
}

test('a cashier scans two products, changes a quantity, checks out in cash and sees the receipt', async ({ page }) => {
  await signIn(page);
  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  await search.fill(rice.barcode);
  await search.press('Enter');
  await expect(page.getByRole('cell', { name: rice.name })).toBeVisible();
  await search.fill(soap.barcode);
  await search.press('Enter');
  await expect(page.getByRole('cell', { name: soap.name })).toBeVisible();
  await expect(page.getByTestId('cart-total')).toHaveText('₦370.00');

  const quantity = page.getByLabel(`Quantity of ${rice.name}`);
  await quantity.fill('3');
  await quantity.press('Tab');
  await expect(page.getByTestId('cart-total')).toHaveText('₦870.00');

  await page.getByLabel('Amount paid').fill('1000');
  await expect(page.getByText('Change: ₦130.00')).toBeVisible();
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);
  const receipt = page.getByTestId('receipt');
  await expect(receipt).toContainText(rice.name);
  await expect(receipt).toContainText(soap.name);
  await expect(page.getByTestId('receipt-total')).toHaveText('₦870.00');
  await expect(receipt).toContainText('Cash');
  await expect(page.getByRole('button', { name: 'Print receipt' })).toBeVisible();

  await page.getByRole('link', { name: 'Back to the till' }).click();
  await expect(page.getByTestId('cart-total')).toHaveText('₦0.00');
});

test('a refusal is shown beside the search box', async ({ page }) => {
  await signIn(page);
  await page.getByLabel('Quantity to add').fill('50');
  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  await search.fill(soap.barcode);
  await search.press('Enter');
  await expect(page.getByRole('alert').filter({ hasText: `Insufficient stock for ${soap.name}. Only 9.000 available.` }))
    .toBeVisible();
  await expect(page.getByTestId('cart-total')).toHaveText('₦0.00');

  await page.getByLabel('Quantity to add').fill('1');
  await search.fill(soap.barcode);
  await search.press('Enter');
  await expect(page.getByTestId('cart-total')).toHaveText('₦120.00');
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);
});

// "27 Dec 2026 07:48" as a moment of the shop's clock read as UTC fields.
function shownMinute(text) {
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const m = /(\d{1,2}) ([A-Z][a-z]{2}) (\d{4}) (\d{2}):(\d{2})/.exec(text);
  return m ? Date.UTC(Number(m[3]), months.indexOf(m[2]), Number(m[1]), Number(m[4]), Number(m[5])) : null;
}

// At both till screen sizes; the till's shop clock is UTC plus its default offset of one hour.
for (const size of [{ width: 1366, height: 768 }, { width: 1024, height: 768 }]) {
  test(`the receipt names the shop, asks for no missing file and reads the shop's clock (${size.width}×${size.height})`, async ({ page }) => {
    const failed = [];
    page.on('requestfailed', (request) => failed.push(`${request.url()} ${request.failure()?.errorText}`));
    page.on('response', (response) => { if (response.status() >= 400) failed.push(`${response.url()} ${response.status()}`); });
    await page.setViewportSize(size);
    await signIn(page);
    const search = page.getByLabel('Scan a barcode or search by name or SKU');
    await search.fill(rice.barcode);
    await search.press('Enter');
    await expect(page.getByTestId('cart-total')).toHaveText('₦250.00');
    await page.getByRole('button', { name: 'Check out' }).click();
    await expect(page).toHaveURL(/\/pos\/print_receipt\//);
    await page.waitForLoadState('networkidle');
    const receipt = page.getByTestId('receipt');
    await expect(page.getByTestId('receipt-shop')).not.toHaveText('My Business');
    await expect(receipt).not.toContainText('123 Main');
    await expect(receipt).not.toContainText('+234 800 000 0000');
    await expect(receipt).not.toContainText('(-0');
    await expect(receipt).toContainText(`1 x ₦250.00`);
    expect(failed).toEqual([]);
    expect(await page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth)).toBe(true);

    // "Date" and "Printed" read one clock, the shop's, written for people.
    const text = await receipt.innerText();
    const date = shownMinute(/Date: ([^\n]+)/.exec(text)?.[1] || '');
    const printed = shownMinute(/Printed ([^\n]+)/.exec(text)?.[1] || '');
    expect(date, text).not.toBeNull();
    expect(printed, text).not.toBeNull();
    const shopNow = Date.now() + 3600 * 1000;
    expect(Math.abs(printed - date)).toBeLessThanOrEqual(60 * 1000);
    expect(Math.abs(printed - shopNow)).toBeLessThanOrEqual(2 * 60 * 1000);
  });
}

test('an unknown barcode says so and leaves the scan box empty and focused for the next scan', async ({ page }) => {
  await signIn(page);
  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  await search.fill(`ZZ${stamp}404`);
  await search.press('Enter');
  await expect(page.getByRole('alert').filter({ hasText: `No product matches "ZZ${stamp}404".` })).toBeVisible();
  await expect(search).toHaveValue('');
  await expect(search).toBeFocused();
  await expect(page.getByTestId('cart-total')).toHaveText('₦0.00');

  // The next scan goes in whole, not after the unknown code.
  await page.keyboard.type(rice.barcode);
  await page.keyboard.press('Enter');
  await expect(page.getByRole('cell', { name: rice.name })).toBeVisible();
});
