// Scoring the customers from the segments page: a customer who bought and one who did not, "Score
// customers now" pressed twice (the second time with nothing new), the flash each time, and the segments
// on the page and on the customer list.
const { test, expect } = require('@playwright/test');
const { state } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const manager = { username: `smgr_${stamp}`, password: 'manager-pass-1' };
const bean = { name: `Bean ${stamp}`, barcode: `BN${stamp}`, price: 400, cost: 250, stock: 10 };
const buyer = { name: `Tolu ${stamp}`, phone: `081${Date.now().toString().slice(-8)}` };
const browser = { name: `Kemi ${stamp}`, phone: `082${Date.now().toString().slice(-8)}` };
const SCORED = /^(champions|loyal|potential_loyalist|promising|attention_needed|at_risk|dormant|lost)$/;

test.beforeAll(async () => {
  const { stock: till } = state().tills;
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: { ...manager, role: 'admin' }, products: [bean] }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
});

async function addCustomerAtTheTill(page, who) {
  await page.getByRole('button', { name: 'New', exact: true }).click();
  await page.getByLabel("New customer's name").fill(who.name);
  await page.getByLabel("New customer's phone").fill(who.phone);
  await page.getByRole('button', { name: 'Add customer' }).click();
  await expect(page.getByTestId('chosen-customer')).toContainText(who.name);
}

test('scoring files a buyer under a segment and one who bought nothing under New', async ({ page }) => {
  const { stock: till } = state().tills;
  await page.goto(till.url + '/auth/login');
  await page.getByLabel('Username').fill(manager.username);
  await page.getByLabel('Password').fill(manager.password);
  await page.getByRole('button', { name: 'Sign in' }).click();

  await page.goto(till.url + '/pos/');
  await addCustomerAtTheTill(page, browser);
  await page.goto(till.url + '/pos/');
  await addCustomerAtTheTill(page, buyer);
  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  await search.fill(bean.barcode);
  await search.press('Enter');
  await expect(page.getByTestId('cart-total')).toHaveText('₦400.00');
  await page.getByLabel('Amount paid').fill('400');
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);

  await page.goto(till.url + '/customer/analytics/rfm');
  for (const press of ['first', 'again, with nothing new']) {
    await test.step(`score ${press}`, async () => {
      await page.getByRole('button', { name: 'Score customers now' }).click();
      await expect(page).toHaveURL(/\/customer\/analytics\/rfm$/);
      await expect(page.getByText('RFM values calculated successfully.')).toBeVisible();
      const bought = page.locator('#scored-customers tr', { hasText: buyer.name }).getByTestId('segment');
      await expect(bought).toHaveText(SCORED);
      await expect(page.locator('#scored-customers tr', { hasText: browser.name }).getByTestId('segment'))
        .toHaveText('New');
      const segment = (await bought.textContent()).trim();
      await expect(page.locator(`#segment-stats tr[data-segment="${segment}"]`)).toBeVisible();
      await expect(page.locator('#segment-stats tr[data-segment="New"]')).toBeVisible();
    });
  }

  const segment = (await page.locator('#scored-customers tr', { hasText: buyer.name }).getByTestId('segment')
    .textContent()).trim();
  await page.goto(till.url + '/customer/');
  await page.getByLabel('Search customers').fill(buyer.phone);
  await expect(page.locator('#customers tr', { hasText: buyer.name }).getByTestId('segment')).toHaveText(segment);
});
