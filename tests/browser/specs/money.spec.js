// Money at the till as a shop counts it: change handed back on a walk-in cash sale is owed to nobody,
// while a known customer keeps it as store credit unless given change; a scan made while the amount
// paid has the focus goes to the scan box; a return on a walk-in cash sale is refunded from the drawer
// of the shift open; and closing a shift shows the cash expected, counted and the difference.
const { test, expect } = require('@playwright/test');
const { state, signIn } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const manager = { username: `money_${stamp}`, password: 'money-pass-1' };
const cashier = { username: `drawer_${stamp}`, password: 'drawer-pass-1' };
const lamp = { name: `Lamp ${stamp}`, barcode: `LM${stamp}`, price: 3765, cost: 2000, stock: 10 };
const tea = { name: `Tea ${stamp}`, barcode: `TE${stamp}01234`, price: 400, cost: 150, stock: 10 };

test.beforeAll(async () => {
  const { second: till } = state().tills;
  for (const [user, role, products] of [[manager, 'admin', [lamp, tea]], [cashier, 'cashier', []]]) {
    const r = await fetch(till.url + '/_test/seed', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ user: { ...user, role }, products }),
    });
    if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
  }
});

async function scan(page, code) {
  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  await search.fill(code);
  await search.press('Enter');
}

async function balanceSheetLiabilities(page, url) {
  await page.goto(url + '/finance/reports/balance_sheet');
  return page.locator('#liabilities');
}

async function stockOnShelf(page, url, product) {
  await page.goto(url + '/inventory/?search=' + encodeURIComponent(product.name));
  return page.locator('#products tr', { hasText: product.name }).locator('td').nth(6);
}

async function openShift(page, cash) {
  await page.getByLabel('Cash in the drawer now').fill(String(cash));
  await page.getByRole('button', { name: 'Open shift' }).click();
  await expect(page.getByTestId('shift-state')).toContainText(/Shift open since \d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2} with/);
}

test('change handed back on a walk-in cash sale is printed and owed to nobody', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url, manager);
  await page.goto(till.url + '/pos/');
  await scan(page, lamp.barcode);
  await expect(page.getByTestId('cart-total')).toHaveText('₦3,765.00');
  await page.getByLabel('Amount paid').fill('5000');
  await expect(page.getByTestId('change-due')).toHaveText('Change: ₦1,235.00');
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);
  const sale = page.url().split('/').pop();
  await expect(page.getByTestId('receipt-total')).toHaveText('₦3,765.00');
  await expect(page.getByTestId('receipt-tendered')).toHaveText('₦5,000.00');
  await expect(page.getByTestId('receipt-change')).toHaveText('₦1,235.00');

  const liabilities = await balanceSheetLiabilities(page, till.url);
  await expect(liabilities).toBeVisible();
  await expect(liabilities).not.toContainText(`Walk-in Sale #${sale.slice(0, 8)}`);
});

test('a known customer keeps money above the total as store credit unless the cashier gives change', async ({ page }) => {
  const { second: till } = state().tills;
  const phone = '0803' + Date.now().toString().slice(-7);
  await signIn(page, till.url, manager);
  await page.goto(till.url + '/pos/');
  await page.getByRole('button', { name: 'New', exact: true }).click();
  await page.getByLabel("New customer's name").fill(`Bisi ${stamp}`);
  await page.getByLabel("New customer's phone").fill(phone);
  await page.getByRole('button', { name: 'Add customer' }).click();
  await expect(page.getByTestId('chosen-customer')).toContainText(`Bisi ${stamp}`);
  await scan(page, tea.barcode);
  await expect(page.getByTestId('cart-total')).toHaveText('₦400.00');
  await page.getByLabel('Amount paid').fill('500');
  await expect(page.getByTestId('change-due')).toHaveText('Kept as store credit: ₦100.00');
  const giveChange = page.getByLabel('Give the change back instead of keeping it as store credit');
  await giveChange.check();
  await expect(page.getByTestId('change-due')).toHaveText('Change: ₦100.00');
  await giveChange.uncheck();
  await expect(page.getByTestId('change-due')).toHaveText('Kept as store credit: ₦100.00');
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);
  await expect(page.getByTestId('receipt-store-credit')).toHaveText('₦100.00');
  await expect(page.getByTestId('receipt-change')).toHaveCount(0);

  await page.goto(till.url + '/pos/');
  await page.getByLabel('Customer (for credit or store credit)').fill(phone);
  await page.getByLabel('Customer (for credit or store credit)').press('Enter');
  await expect(page.getByTestId('chosen-customer')).toContainText('store credit ₦100.00');
});

test('a barcode scanned while the amount paid has the focus goes to the scan box', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url, manager);
  await page.goto(till.url + '/pos/');
  await scan(page, lamp.barcode);
  await expect(page.getByTestId('cart-total')).toHaveText('₦3,765.00');
  const paid = page.getByLabel('Amount paid');
  await paid.click();
  await page.keyboard.type(tea.barcode);  // as fast as a scanner types
  await page.keyboard.press('Enter');
  await expect(page.getByRole('cell', { name: tea.name })).toBeVisible();
  await expect(page.getByTestId('cart-total')).toHaveText('₦4,165.00');
  await expect(paid).toHaveValue('');
  await expect(page).toHaveURL(/\/pos\/$/);

  // A cashier typing the amount by hand and pressing Enter still checks out.
  await paid.pressSequentially('5000', { delay: 120 });
  await expect(page.getByTestId('change-due')).toHaveText('Change: ₦835.00');
  await paid.press('Enter');
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);
});

test('a return on a walk-in cash sale is refunded from the shift, restocks and leaves no debt', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url, manager);
  await page.goto(till.url + '/pos/');
  await openShift(page, 1000);
  await scan(page, tea.barcode);
  await page.getByLabel(`Quantity of ${tea.name}`).fill('2');
  await page.getByLabel(`Quantity of ${tea.name}`).press('Tab');
  await expect(page.getByTestId('cart-total')).toHaveText('₦800.00');
  await page.getByLabel('Amount paid').fill('800');
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);
  const sale = page.url().split('/').pop();
  await page.goto(till.url + '/pos/');
  await expect(page.getByTestId('shift-state')).toContainText('Cash expected in the drawer: ₦1,800.00');
  const before = Number(await (await stockOnShelf(page, till.url, tea)).innerText());

  await page.goto(till.url + '/sales/');
  await page.getByRole('link', { name: 'All dates' }).click();
  await page.getByLabel('Search sales').fill(sale.slice(0, 8));
  const row = page.locator(`#sales tr[data-sale="${sale}"]`);
  await row.getByRole('button', { name: 'Edit' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Product to add').selectOption({ label: `${tea.name} (${tea.barcode}-sku)` });
  await dialog.getByRole('button', { name: 'Add line' }).click();
  await dialog.getByLabel(`Quantity of ${tea.name}`).last().fill('-1');
  await expect(dialog.getByTestId('edit-total')).toHaveText('₦400.00');
  await expect(dialog.getByTestId('edit-refund')).toHaveText('Refund ₦400.00 to the buyer; the sale keeps ₦400.00.');
  await dialog.getByRole('button', { name: 'Save changes' }).click();
  await expect(page.getByText('Sale updated successfully!')).toBeVisible();
  await expect(page.getByText('Refund ₦400.00 to the buyer, from the cash drawer of your open shift.')).toBeVisible();
  await expect(row.getByTestId('sale-total')).toHaveText('₦400.00');

  await expect(await stockOnShelf(page, till.url, tea)).toHaveText(new RegExp(`^${before + 1}(\\.0+)?$`));
  await page.goto(till.url + '/pos/');
  await expect(page.getByTestId('shift-state')).toContainText('Cash expected in the drawer: ₦1,400.00');
  const liabilities = await balanceSheetLiabilities(page, till.url);
  await expect(liabilities).not.toContainText(`Walk-in Sale #${sale.slice(0, 8)}`);

  // The shift is left closed, as a manager would at the end of the day.
  await page.goto(till.url + '/pos/');
  await page.getByRole('button', { name: 'Close shift' }).click();
  await page.getByLabel('Cash counted').fill('1400');
  await expect(page.getByTestId('close-difference')).toHaveText('₦0.00');
  await page.getByRole('button', { name: 'Confirm close' }).click();
  await expect(page.getByTestId('shift-state')).toHaveText('No shift open.');
});

test('closing a shift shows the cash expected, counted and the difference', async ({ page }) => {
  const { second: till } = state().tills;
  await signIn(page, till.url, cashier);
  await page.goto(till.url + '/pos/');
  await expect(page.getByTestId('shift-state')).toHaveText('No shift open.');
  await openShift(page, 500);
  await expect(page.getByTestId('shift-state')).toContainText('with ₦500.00');
  await scan(page, tea.barcode);
  await page.getByLabel('Amount paid').fill('400');
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);
  await page.goto(till.url + '/pos/');

  await page.getByRole('button', { name: 'Close shift' }).click();
  await expect(page.getByTestId('close-expected')).toHaveText('₦900.00');
  await page.getByLabel('Cash counted').fill('890');
  await expect(page.getByTestId('close-difference')).toHaveText('-₦10.00');
  await page.getByRole('button', { name: 'Confirm close' }).click();
  await expect(page.getByTestId('shift-closed')).toContainText(
    /Shift closed at \d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}\. Cash expected ₦900\.00, counted ₦890\.00, difference -₦10\.00\./);
  await expect(page.getByTestId('shift-state')).toHaveText('No shift open.');
});
