// An owner on a 1024×768 till screen finds a cashier's drawer that closed 200.00 short, sees the whole row
// with its "Settle…" without scrolling, narrows the list to that cashier and settles the drawer. People are
// named one way in the list, its Cashier filter and the settle dialog: their name, or their login where
// the account has none.
const { test, expect } = require('@playwright/test');
const { state, signIn } = require('../tills');
const { cutAtRight } = require('../fit');

const owner = { username: 'stock_owner', password: 'stock-pass-1' };
// Seeded on the rows till: a cashier with a name, and one whose account has a login alone.
const adaeze = { username: 'adaeze_rows', password: 'rows-pass-1', name: 'Adaeze Okonkwo-Chukwuemeka' };
const kunle = 'kunle_rows';
const size = { width: 1024, height: 768 };
const stamp = Date.now().toString(36);
const closingNote = `Short at close ${stamp}`;

test('a drawer 200.00 short is found, narrowed to its cashier by name and settled at 1024×768', async ({ page }) => {
  const { rows: till } = state().tills;
  // Adaeze opens a drawer with 5,000.00 and counts 4,800.00 at closing, with no sale between.
  await signIn(page, till.url, adaeze);
  const opened = await page.request.post(till.url + '/pos/shift/open', { data: { starting_cash: 5000 } });
  expect((await opened.json()).success).toBe(true);
  const closed = await page.request.post(till.url + '/pos/shift/close', { data: { actual_cash: 4800, notes: closingNote } });
  expect((await closed.json()).success).toBe(true);

  await page.setViewportSize(size);
  await signIn(page, till.url, owner);
  await page.goto(till.url + '/finance/cash_drawers');
  const row = page.locator('#drawers tbody tr', { hasText: closingNote });
  await expect(row.getByTestId('drawer-cashier')).toHaveText(adaeze.name);
  await expect(row.getByTestId('drawer-difference')).toHaveText('(200.00)');
  const settle = row.getByRole('button', { name: 'Settle…' });
  await expect(settle).toBeInViewport({ ratio: 1 });
  expect(await page.evaluate(() => document.scrollingElement.scrollWidth - window.innerWidth)).toBeLessThanOrEqual(0);
  expect(await cutAtRight(page, '#drawers')).toEqual([]);

  // The filter offers each person as the list names them.
  const filter = page.getByLabel('Cashier');
  const offered = await filter.locator('option').allInnerTexts();
  expect(offered).toEqual(expect.arrayContaining([adaeze.name, kunle]));
  expect(offered).not.toContain(adaeze.username);
  await filter.selectOption({ label: adaeze.name });
  await page.getByRole('button', { name: 'Show' }).click();
  await expect(page).toHaveURL(/user_uuid=/);
  await expect(filter.locator('option:checked')).toHaveText(adaeze.name);
  const cashiers = await page.getByTestId('drawer-cashier').allInnerTexts();
  expect(cashiers.length).toBeGreaterThan(0);
  expect(new Set(cashiers)).toEqual(new Set([adaeze.name]));
  // The chosen name shows whole in its box, and nothing else on the page is cut.
  expect(await cutAtRight(page)).toEqual([]);

  await row.getByRole('button', { name: 'Settle…' }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByRole('heading')).toHaveText(`Settle the drawer of ${adaeze.name}`);
  await dialog.getByLabel('Note', { exact: true }).fill('Counted with Adaeze; 200.00 paid back from her wages');
  await dialog.getByLabel('Final settlement (no further notes)').check();
  await dialog.getByRole('button', { name: 'Save note' }).click();
  await expect(page.getByText('Cash drawer has been successfully marked as settled.')).toBeVisible();
  await expect(row.getByTestId('drawer-status')).toHaveText('Settled');
  await expect(row.getByTestId('drawer-difference')).toHaveText('(200.00)');
  await expect(row.getByRole('button', { name: 'Settle…' })).toHaveCount(0);
  await expect(row.getByTestId('drawer-notes')).toContainText(`Settled on`);
});

test('a drawer of an account with a login alone is named by that login in the list and the dialog', async ({ page }) => {
  const { rows: till } = state().tills;
  await page.setViewportSize(size);
  await signIn(page, till.url, owner);
  await page.goto(till.url + '/finance/cash_drawers?status=Partially%20Settled');
  const row = page.locator('#drawers tbody tr', { hasText: 'Float checked' });
  await expect(row.getByTestId('drawer-cashier')).toHaveText(kunle);
  await row.getByRole('button', { name: 'Settle…' }).click();
  await expect(page.getByRole('dialog').getByRole('heading')).toHaveText(`Settle the drawer of ${kunle}`);
});
