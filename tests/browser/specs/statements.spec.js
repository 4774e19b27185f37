// An owner's statements: a sale rung up on the till shows in the profit and loss statement of the day
// with the same figures as the finance dashboard of that day, and the balance sheet of the day adds
// up both sides and prints without the navigation.
const { test, expect } = require('@playwright/test');
const { state, signIn: signInAs } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const manager = { username: `stm_${stamp}`, password: 'statements-pass-1' };
const soap = { name: `Soap </script> "${stamp}"`, barcode: `SO${stamp}`, price: 300, cost: 120, stock: 10 };

test.beforeAll(async () => {
  const { second: till } = state().tills;
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: { ...manager, role: 'admin' }, products: [soap] }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
});

async function signIn(page, url) {
  await signInAs(page, url, manager);
}

const amount = async (locator) =>
  Number((await locator.innerText()).replace(/[₦,\s]/g, '').replace(/^\((.*)\)$/, '-$1'));

test('the profit and loss of the day matches the dashboard, and the balance sheet prints', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url);

  await page.goto(till.url + '/pos/');
  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  await search.fill(soap.barcode);
  await search.press('Enter');
  await expect(page.getByRole('cell', { name: soap.name })).toBeVisible();
  await page.getByLabel('Amount paid').fill('300');
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);

  await page.goto(till.url + '/finance/dashboard?filter=day');
  const period = await page.getByTestId('period').innerText();
  const day = period.match(/\d{4}-\d{2}-\d{2}/)[0];
  const dashboard = {
    revenue: await amount(page.getByTestId('total-revenue')),
    cogs: await amount(page.getByTestId('cogs')),
    expenses: await amount(page.getByTestId('total-expenses')),
    net: await amount(page.getByTestId('net-profit')),
  };
  expect(dashboard.revenue).toBeGreaterThanOrEqual(300);

  await page.goto(till.url + '/finance/reports/profit_loss');
  await page.getByLabel('From', { exact: true }).fill(day);
  await page.getByLabel('To', { exact: true }).fill(day);
  await page.getByRole('button', { name: 'Show' }).click();
  await expect(page.locator('#pl-period')).toContainText(`${day} to ${day}`);
  expect(await amount(page.locator('#pl-revenue'))).toBeCloseTo(dashboard.revenue, 2);
  expect(await amount(page.locator('#pl-cogs'))).toBeCloseTo(-dashboard.cogs, 2);
  expect(await amount(page.locator('#pl-expenses'))).toBeCloseTo(-dashboard.expenses, 2);
  expect(await amount(page.locator('#pl-net'))).toBeCloseTo(dashboard.net, 2);

  await page.getByRole('link', { name: 'Balance sheet' }).click();
  await expect(page.locator('#bs-date')).toContainText(`As of ${day}`);
  const cash = await amount(page.locator('#bs-cash'));
  const inventory = await amount(page.locator('#bs-inventory'));
  const receivables = await amount(page.locator('#bs-receivables'));
  expect(inventory).toBeGreaterThan(0);
  const assets = await amount(page.locator('#bs-total-assets'));
  expect(assets).toBeGreaterThanOrEqual(cash + inventory + receivables - 0.005);
  const liabilities = await amount(page.locator('#bs-liabilities'));
  const equity = await amount(page.locator('#bs-equity'));
  expect(await amount(page.locator('#bs-total-le'))).toBeCloseTo(liabilities + equity, 2);
  await expect(page.locator('#bs-check')).toBeVisible();

  await page.emulateMedia({ media: 'print' });
  await expect(page.locator('nav').first()).toBeHidden();
  await expect(page.locator('#assets')).toBeVisible();
});

test('the shrinkage analysis draws its trend, an unreadable date shows the default period and a reversed one none', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url);
  await page.goto(till.url + '/finance/reports/shrinkage_analysis?filter=year');
  await expect(page.locator('#trend-chart')).toBeVisible();
  expect(await page.locator('#trend-chart').evaluate((c) => !!window.Chart.getChart(c))).toBe(true);
  await page.goto(till.url + '/finance/reports/shrinkage_analysis?filter=custom&start_date=2026-13-01&end_date=x');
  await expect(page.getByText('Invalid date; showing the default period.')).toBeVisible();
  // One unreadable day warns even without the other.
  await page.goto(till.url + '/finance/reports/shrinkage_analysis?filter=custom&start_date=2026-13-01');
  await expect(page.getByText('Invalid date; showing the default period.')).toBeVisible();
  // An end before the start holds no day, without a warning.
  await page.goto(till.url + '/finance/reports/shrinkage_analysis?filter=custom&start_date=2026-03-31&end_date=2026-03-01');
  await expect(page.getByText('From 2026-03-31 to 2026-03-01: the end comes before the start')).toBeVisible();
  await expect(page.getByText('Invalid date; showing the default period.')).toHaveCount(0);
});
