// The balance sheet of a store that buys stock on credit and pays part of it, borrows and repays part,
// sells on credit and records its owner's capital and a withdrawal, all from the pages: both sides
// agree to the kobo. The books till keeps a store of its own, so the sheet holds only these records.
const { test, expect } = require('@playwright/test');
const { state } = require('../tills');

const yam = { name: 'Books Yam', barcode: 'BY-1', price: 500, cost: 300, stock: 4 };

test.beforeAll(async () => {
  const { books } = state().tills;
  const r = await fetch(books.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ products: [yam] }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
});

test('stock on credit, a loan, a credit sale and the owner\'s equity leave the balance check at 0.00', async ({ page }) => {
  test.setTimeout(90000);
  const { books } = state().tills;
  await page.goto(books.url + '/auth/login');
  await page.getByLabel('Username').fill('stock_owner');
  await page.getByLabel('Password').fill('stock-pass-1');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByTestId('signed-in-user')).toContainText('stock_owner');

  // Five yams for 1,500 with 300 paid, and 200 more paid later: 1,000 still owed to the supplier.
  await page.goto(books.url + '/inventory/purchases/new');
  const search = page.getByLabel('Search products');
  await search.fill(yam.barcode);
  await search.press('Enter');
  await page.getByLabel(`Quantity of ${yam.name}`).fill('5');
  await page.getByLabel(`Unit cost of ${yam.name}`).fill('300');
  await page.getByLabel('Amount paid').fill('300');
  await expect(page.locator('#order-balance')).toHaveText('₦1,200.00');
  await page.getByRole('button', { name: 'Save purchase' }).click();
  await expect(page.locator('#purchase-status')).toHaveText('partial');
  await page.getByLabel('Payment to the supplier').fill('200');
  await page.getByRole('button', { name: 'Record payment' }).click();
  await expect(page.getByText('Payment of ₦200.00 recorded.')).toBeVisible();
  await expect(page.locator('#debt-outstanding')).toHaveText('₦1,000.00');

  // A loan of 2,000, of which 500 is repaid.
  await page.goto(books.url + '/finance/financial_instruments?type=Debt');
  await page.getByRole('button', { name: 'New debt' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Lender or creditor (when not a customer)').fill('Books Bank');
  await dialog.getByLabel('Amount', { exact: true }).fill('2000');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('Financial instrument created successfully.')).toBeVisible();
  const loan = page.locator('#instrument-table tbody tr', { hasText: 'Books Bank' });
  await loan.getByRole('button', { name: 'Pay' }).click();
  await page.getByLabel('Amount paid').fill('500');
  await page.getByRole('button', { name: 'Record payment' }).click();
  await expect(page.getByText('Payment of ₦500.00 recorded.')).toBeVisible();
  await expect(loan).toContainText('1,500.00');

  // A yam sold on credit to a new customer who pays 200 of its 500.
  await page.goto(books.url + '/pos/');
  await page.getByRole('button', { name: 'New', exact: true }).click();
  await page.getByLabel("New customer's name").fill('Books Buyer');
  await page.getByLabel("New customer's phone").fill('08011112222');
  await page.getByLabel('May buy on credit').check();
  await page.getByRole('button', { name: 'Add customer' }).click();
  await expect(page.getByTestId('chosen-customer')).toContainText('Books Buyer');
  const scan = page.getByLabel('Scan a barcode or search by name or SKU');
  await scan.fill(yam.barcode);
  await scan.press('Enter');
  await expect(page.getByTestId('cart-total')).toHaveText('₦500.00');
  await page.getByLabel('Amount paid').fill('200');
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);

  // The owner puts in 10,000 and takes out 700.
  for (const [type, amount, recorded] of [['initial_capital', '10000', 'Initial Capital'],
    ['owner_withdrawal', '700', 'Owner Withdrawal']]) {
    await page.goto(books.url + '/finance/owners_equity');
    await page.getByLabel('Type').selectOption(type);
    await page.getByLabel('Amount').fill(amount);
    await page.getByRole('button', { name: 'Save' }).click();
    await expect(page.getByText(`${recorded} recorded successfully.`)).toBeVisible();
  }

  await page.goto(books.url + '/finance/reports/balance_sheet');
  await expect(page.locator('#bs-receivables')).toHaveText('300.00');
  await expect(page.locator('#bs-liabilities')).toHaveText('2,500.00');
  await expect(page.locator('#bs-total-assets')).toHaveText(await page.locator('#bs-total-le').innerText());
  await expect(page.locator('#bs-difference')).toHaveText('0.00');
  await expect(page.locator('#bs-check')).toContainText('Balanced');
});
