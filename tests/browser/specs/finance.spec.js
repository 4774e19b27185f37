// An owner's look at the money: a sale rung up on the till shows on today's finance dashboard with its
// charts, another period shows other figures, and the cashier's closed drawer is settled with a note.
const { test, expect } = require('@playwright/test');
const { state, signIn: signInAs } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const manager = { username: `fin_${stamp}`, password: 'finance-pass-1' };
const tea = { name: `Tea ${stamp}`, barcode: `TE${stamp}`, price: 250, cost: 100, stock: 10 };

test.beforeAll(async () => {
  const { second: till } = state().tills;
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: { ...manager, role: 'admin' }, products: [tea] }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
});

async function signIn(page, url) {
  await signInAs(page, url, manager);
}

const amount = async (locator) => Number((await locator.innerText()).replace(/[₦,\s]/g, '').replace(/^\((.*)\)$/, '-$1'));

test('the dashboard shows the day\'s sale with its charts, and another period other figures', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url);

  await page.goto(till.url + '/pos/');
  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  await search.fill(tea.barcode);
  await search.press('Enter');
  await expect(page.getByRole('cell', { name: tea.name })).toBeVisible();
  await page.getByLabel('Amount paid').fill('250');
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);

  await page.goto(till.url + '/finance/dashboard');
  await page.getByLabel('Period').selectOption('day');
  await expect(page).toHaveURL(/filter=day/);
  const revenue = page.getByTestId('total-revenue');
  expect(await amount(revenue)).toBeGreaterThanOrEqual(250);
  await expect(page.locator('#trend-chart')).toBeVisible();
  expect(await page.locator('#trend-chart').evaluate((c) => c.width > 0 && !!window.Chart.getChart(c))).toBe(true);
  await expect(page.locator('#trend-table tbody tr')).toHaveCount(12);
  // The page's script has read the same period from the JSON endpoint: today's sale is listed.
  await expect(page.locator('#recent-sales')).toContainText('250.00');
  // The script shows the sale's time as the pages' filter does: the shop's clock (UTC plus one hour here),
  // written for people, never the raw stored text.
  const listed = await page.locator('#recent-sales tr', { hasText: '250.00' }).first().innerText();
  expect(listed).not.toMatch(/\d{4}-\d{2}-\d{2}[T ]\d{2}:/);
  const m = /(\d{1,2}) ([A-Z][a-z]{2}) (\d{4}) (\d{2}):(\d{2})/.exec(listed);
  expect(m, listed).not.toBeNull();
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const shown = Date.UTC(Number(m[3]), months.indexOf(m[2]), Number(m[1]), Number(m[4]), Number(m[5]));
  expect(Math.abs(shown - (Date.now() + 3600 * 1000))).toBeLessThanOrEqual(30 * 60 * 1000);

  await page.getByLabel('Period').selectOption('custom');
  await page.getByLabel('From', { exact: true }).fill('2001-01-01');
  await page.getByLabel('To', { exact: true }).fill('2001-01-31');
  await page.getByRole('button', { name: 'Show' }).click();
  await expect(page.getByTestId('period')).toContainText('2001-01-01 to 2001-01-31');
  await expect(revenue).toHaveText('₦0.00');
  await expect(page.locator('#recent-sales')).toContainText('No sales in this period.');
  await expect(page.locator('#trend-table tbody tr')).toHaveCount(12);

  // A range whose end comes before its start holds no day: no figures, no warning, and the page says why.
  await page.goto(till.url + '/finance/dashboard?filter=custom&start_date=2001-02-01&end_date=2001-01-01');
  await expect(page.getByTestId('period')).toContainText('2001-02-01 to 2001-01-01: the end comes before the start');
  await expect(revenue).toHaveText('₦0.00');
  await expect(page.locator('#recent-sales')).toContainText('No sales in this period.');
  await expect(page.getByText('Invalid date; showing the default period.')).toHaveCount(0);
  // An unreadable day is refused with a warning and the month to date shown instead.
  await page.goto(till.url + '/finance/dashboard?filter=custom&start_date=2001-02-30');
  await expect(page.getByText('Invalid date; showing the default period.')).toBeVisible();
  expect(await amount(page.getByTestId('total-revenue'))).toBeGreaterThanOrEqual(250);
});

test('a closed drawer is noted, then settled, and its counted cash stays as recorded', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url);
  const opened = await page.request.post(till.url + '/pos/shift/open', { data: { starting_cash: 50 } });
  expect((await opened.json()).success).toBe(true);
  const closed = await page.request.post(till.url + '/pos/shift/close', { data: { actual_cash: 40, notes: 'Short at close' } });
  expect((await closed.json()).success).toBe(true);

  await page.goto(till.url + '/finance/cash_drawers?status=Closed');
  const row = page.locator('#drawers tbody tr', { hasText: manager.username }).first();
  await expect(row).toContainText('Short at close');
  const difference = await row.getByTestId('drawer-difference').innerText();

  await row.getByRole('button', { name: 'Settle…' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: 'Save note' }).click();
  await expect(dialog.getByLabel('Note', { exact: true })).toBeFocused();  // the note is required before anything is sent
  await dialog.getByLabel('Note', { exact: true }).fill('Cashier owes 10, agreed');
  await dialog.getByRole('button', { name: 'Save note' }).click();
  await expect(page.getByText('Cash drawer has been successfully marked as settled.')).toBeVisible();

  await page.goto(till.url + '/finance/cash_drawers?status=Partially%20Settled');
  const noted = page.locator('#drawers tbody tr', { hasText: 'Cashier owes 10, agreed' });
  await expect(noted.getByTestId('drawer-status')).toHaveText('Partially Settled');
  await expect(noted.getByTestId('drawer-notes')).toContainText(`Note Added / Partially Settled on`);
  await expect(noted.getByTestId('drawer-notes')).toContainText(`by ${manager.username}`);

  await noted.getByRole('button', { name: 'Settle…' }).click();
  await dialog.getByLabel('Note', { exact: true }).fill('Paid back in full');
  await dialog.getByLabel('Final settlement (no further notes)').check();
  await dialog.getByRole('button', { name: 'Save note' }).click();
  await expect(page.getByText('Cash drawer has been successfully marked as settled.')).toBeVisible();

  await page.goto(till.url + '/finance/cash_drawers?status=Settled');
  const settled = page.locator('#drawers tbody tr', { hasText: 'Paid back in full' });
  await expect(settled.getByTestId('drawer-status')).toHaveText('Settled');
  await expect(settled.getByTestId('drawer-difference')).toHaveText(difference);
  await expect(settled.getByRole('button', { name: 'Settle…' })).toHaveCount(0);
});
