// The selling screen when the till does not answer: the cashier is told, the cart stays, and a checkout
// whose answer was lost and is pressed again makes one sale. A request the till accepts and never answers
// ends after the screen's deadline, which outlasts the database's 60-second wait for a busy write; the page
// clock runs the real deadline. The active cart's tab counts its lines.
const { test, expect } = require('@playwright/test');
const { state, seedTill, signIn } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const cashier = { username: `lost_${stamp}`, password: 'cashier-pass-1' };
const tea = { name: `Tea ${stamp}`, barcode: `TE${stamp}`, price: 300, cost: 100, stock: 10 };
const salt = { name: `Salt ${stamp}`, barcode: `SA${stamp}`, price: 50, cost: 20, stock: 10 };

test.beforeAll(async () => {
  await seedTill(state().tills.second, { user: { ...cashier, role: 'cashier' }, products: [tea, salt] });
});

async function signInToSell(page) {
  await signIn(page, state().tills.second.url, cashier);
  await expect(page.getByLabel('Scan a barcode or search by name or SKU')).toBeVisible();
}

async function scan(page, code) {
  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  await search.fill(code);
  await search.press('Enter');
}

async function stockOf(page, name) {
  return page.evaluate(async (name) => {
    const r = await fetch(document.getElementById('pos-config').dataset.products,
                          { headers: { 'X-Requested-With': 'XMLHttpRequest' } });
    const list = await r.json();
    return list.find((p) => p.name === name).stock;
  }, name);
}

// Runs the page clock past the database's busy wait, then lets the page act on any timer that fired:
// a request still waiting then has not been ended too early.
async function waitOutBusyDatabase(page) {
  await page.clock.runFor(60_000);
  await page.waitForTimeout(300);
}

test('the active cart tab counts the lines as they are added and removed', async ({ page }) => {
  await signInToSell(page);
  const count = page.getByTestId('active-cart').locator('.badge');
  await expect(count).toHaveText('0');
  await scan(page, tea.barcode);
  await expect(page.getByRole('cell', { name: tea.name })).toBeVisible();
  await expect(count).toHaveText('1');
  await scan(page, salt.barcode);
  await expect(page.getByRole('cell', { name: salt.name })).toBeVisible();
  await expect(count).toHaveText('2');
  await page.getByTitle(`Remove ${salt.name}`).click();
  await expect(page.getByRole('cell', { name: salt.name })).toHaveCount(0);
  await expect(count).toHaveText('1');
  await page.getByTitle(`Remove ${tea.name}`).click();
  await expect(count).toHaveText('0');
});

test('a cart change the till never gets says so and keeps the cart', async ({ page }) => {
  await signInToSell(page);
  await scan(page, tea.barcode);
  await expect(page.getByRole('cell', { name: tea.name })).toBeVisible();
  await page.route('**/pos/**', (route) => route.abort('connectionrefused'));
  await scan(page, salt.barcode);
  await expect(page.getByText('The till did not answer.')).toBeVisible();
  await expect(page.getByRole('cell', { name: tea.name })).toBeVisible();
  await expect(page.getByTestId('cart-total')).toHaveText('₦300.00');
  await page.unroute('**/pos/**');
  await page.getByTitle(`Remove ${tea.name}`).click();
  await expect(page.getByTestId('active-cart').locator('.badge')).toHaveText('0');
});

test('a checkout whose answer is lost keeps the cart, and pressing it again makes one sale', async ({ page }) => {
  await signInToSell(page);
  await scan(page, tea.barcode);
  await expect(page.getByRole('cell', { name: tea.name })).toBeVisible();

  // The first checkout reaches the till and is made; its answer never reaches the page.
  let made = 0;
  await page.route('**/pos/checkout', async (route) => {
    await route.fetch();
    made += 1;
    await route.abort('connectionreset');
  });
  await page.getByLabel('Amount paid').fill('300');
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page.getByText('The till did not answer, so the sale may not be recorded.')).toBeVisible();
  expect(made).toBe(1);
  await expect(page.getByRole('cell', { name: tea.name })).toBeVisible();

  await page.unroute('**/pos/checkout');
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);
  await expect(page.getByTestId('receipt')).toContainText(tea.name);

  // One sale of one unit: nine teas are left of ten.
  await page.getByRole('link', { name: 'Back to the till' }).click();
  await expect(page.getByTestId('cart-total')).toHaveText('₦0.00');
  expect(await stockOf(page, tea.name)).toBe(9);
});

// A till that takes ten seconds over a checkout: within two seconds the cashier reads that the sale is
// being recorded, then how long the till has been at it, and the receipt once it answers.
test('a checkout the till answers after ten seconds says it is still working, then shows the receipt', async ({ page }) => {
  test.setTimeout(60000);
  await signInToSell(page);
  await scan(page, tea.barcode);
  await expect(page.getByRole('cell', { name: tea.name, exact: true })).toBeVisible();
  await page.route('**/pos/checkout', async (route) => {
    const answer = await route.fetch();
    await new Promise((resolve) => setTimeout(resolve, 10_000));
    await route.fulfill({ response: answer });
  });
  await page.getByLabel('Amount paid').fill('300');
  const working = page.getByTestId('checkout-working');
  await expect(working).toBeHidden();
  const pressed = Date.now();
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(working).toHaveText('Recording the sale…', { timeout: 2000 });
  await expect(working).toContainText('the till is still working', { timeout: 3000 });
  expect(Date.now() - pressed).toBeLessThan(8_000);
  await expect(page).toHaveURL(/\/pos\/print_receipt\//, { timeout: 20_000 });
  expect(Date.now() - pressed).toBeGreaterThanOrEqual(10_000);
  await expect(page.getByTestId('receipt')).toContainText(tea.name);
  await page.unroute('**/pos/checkout');
});

// Whether the held checkout reached the till or not, pressing again once the till answers makes one sale.
for (const { held, reaches } of [
  { held: 'after the till made the sale', reaches: true },
  { held: 'before the till had it', reaches: false },
]) {
  test(`a checkout held ${held} ends at the deadline, keeps the cart, and pressing again makes one sale`,
       async ({ page }) => {
    await page.clock.install();
    await signInToSell(page);
    const before = await stockOf(page, tea.name);
    await scan(page, tea.barcode);
    await expect(page.getByRole('cell', { name: tea.name, exact: true })).toBeVisible();

    let accepted = 0;
    await page.route('**/pos/checkout', async (route) => {
      if (reaches) await route.fetch();
      accepted += 1;  // and no answer ever comes back
    });
    await page.getByLabel('Amount paid').fill('300');
    const button = page.getByRole('button', { name: 'Check out' });
    await button.click();
    await expect.poll(() => accepted).toBe(1);
    await expect(button).toBeDisabled();

    await waitOutBusyDatabase(page);
    await expect(button).toBeDisabled();
    await expect(page.getByTestId('checkout-working')).toContainText(/the till is still working \(6\d s\)/);
    await page.clock.runFor(15_000);
    await expect(page.getByText('The till did not answer, so the sale may not be recorded.')).toBeVisible();
    await expect(page.getByTestId('checkout-working')).toBeHidden();
    await expect(button).toBeEnabled();
    await expect(page.getByRole('cell', { name: tea.name, exact: true })).toBeVisible();
    await expect(page.getByTestId('cart-total')).toHaveText('₦300.00');

    await page.unroute('**/pos/checkout');
    await button.click();
    await expect(page).toHaveURL(/\/pos\/print_receipt\//);
    await expect(page.getByTestId('receipt')).toContainText(tea.name);
    await page.getByRole('link', { name: 'Back to the till' }).click();
    await expect(page.getByTestId('cart-total')).toHaveText('₦0.00');
    expect(await stockOf(page, tea.name)).toBe(before - 1);
  });
}

// The customer picker asks through the same helper: a search or a quick add the till never answers is
// said in the picker once the deadline passes, not left silent.
for (const { action, url, ask } of [
  {
    action: 'search',
    url: '**/customer/ajax/search_customer**',
    ask: async (page) => {
      await page.getByPlaceholder('Name or phone').fill('Ada');
      await page.getByRole('button', { name: 'Find customer' }).click();
    },
  },
  {
    action: 'quick add',
    url: '**/customer/ajax/add',
    ask: async (page) => {
      await page.getByRole('button', { name: 'New', exact: true }).click();
      await page.getByLabel("New customer's name").fill(`Ada ${stamp}`);
      await page.getByLabel("New customer's phone").fill('08030000000');
      await page.getByRole('button', { name: 'Add customer' }).click();
    },
  },
]) {
  test(`a customer ${action} the till never answers is said in the picker after the deadline`,
       async ({ page }) => {
    await page.clock.install();
    await signInToSell(page);
    let accepted = 0;
    await page.route(url, () => {
      accepted += 1;  // accepted, and never answered
    });
    await ask(page);
    await expect.poll(() => accepted).toBe(1);

    const results = page.locator('#customer-results');
    await waitOutBusyDatabase(page);
    await expect(results).toHaveText('');
    await page.clock.runFor(15_000);
    await expect(results)
      .toHaveText('The till did not answer. The cart is kept: check the connection and try again.');
    await expect(page.getByTestId('chosen-customer')).toHaveText('');
  });
}
