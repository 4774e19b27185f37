// Money to the kobo at the till: a walk-in paying 99.99 on a total of 100 has paid in full, as the shop
// counts it. The screen says there is nothing owed, and the till completes the sale with its receipt
// instead of asking for a customer to owe the kobo.
const { test, expect } = require('@playwright/test');
const { state, signIn, seedTill } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const cashier = { username: `kobo_${stamp}`, password: 'kobo-pass-1' };
const bread = { name: `Bread ${stamp}`, barcode: `BR${stamp}`, price: 100, cost: 60, stock: 10 };

test.beforeAll(async () => {
  const { stock: till } = state().tills;
  await seedTill(till, { user: { ...cashier, role: 'cashier' }, products: [bread] });
});

for (const mode of ['Cash', 'ATM Card']) {
  test(`a walk-in paying 99.99 on 100 by ${mode} has paid in full`, async ({ page }) => {
    const { stock: till } = state().tills;
    await signIn(page, till.url, cashier);
    await page.goto(till.url + '/pos/');
    const search = page.getByLabel('Scan a barcode or search by name or SKU');
    await search.fill(bread.barcode);
    await search.press('Enter');
    await expect(page.getByRole('cell', { name: bread.name, exact: true })).toBeVisible();
    await expect(page.getByTestId('cart-total')).toHaveText('₦100.00');

    await page.getByLabel('Payment', { exact: true }).selectOption(mode);
    await page.getByLabel('Amount paid').fill('99.99');
    await expect(page.getByTestId('change-due')).toHaveText('Change: ₦0.00');
    await page.getByRole('button', { name: 'Check out' }).click();

    await expect(page).toHaveURL(/\/pos\/print_receipt\//);
    const receipt = page.getByTestId('receipt');
    await expect(receipt).toContainText(bread.name);
    await expect(page.getByTestId('receipt-total')).toHaveText('₦100.00');
    await expect(receipt).toContainText(mode);
    await expect(receipt).toContainText('₦99.99');
    await expect(receipt).not.toContainText('Balance owed');
    await expect(receipt).not.toContainText('Customer:');
  });
}
