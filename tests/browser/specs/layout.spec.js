// Every page a cashier, an admin or an owner opens from the menu fits a till screen: nothing scrolls
// sideways, the top bar stays one line and "Sign out" stays on the screen; on the selling screen the scan
// box, the cart and Check out are in view without scrolling.
const { test, expect } = require('@playwright/test');
const { state, signIn, registerOwner, serviceGet } = require('../tills');
const { cutAtRight, menuPages } = require('../fit');

const stamp = Date.now().toString(36);
const cashier = { username: `fit_cashier_${stamp}`, password: 'fit-pass-1', role: 'cashier' };
const admin = { username: `fit_admin_${stamp}`, password: 'fit-pass-1', role: 'admin' };
const owner = { username: 'stock_owner', password: 'stock-pass-1' };
const tea = { name: `Layout Tea ${stamp}`, barcode: `LT${stamp}`, price: 80, stock: 20 };

const sizes = [{ width: 1366, height: 768 }, { width: 1024, height: 768 }];
// Besides the menu's pages, the forms and reports each role opens from them.
const formsAndReports = {
  cashier: ['/customer/add'],
  manager: ['/customer/add', '/inventory/add', '/inventory/upload_products', '/customer/analytics/rfm',
    '/finance/reports/profit_loss', '/finance/reports/balance_sheet'],
};
const roles = [['cashier', cashier, formsAndReports.cashier], ['admin', admin, formsAndReports.manager],
  ['owner', owner, formsAndReports.manager]];
// A one-line top bar on a till screen; the wrapped bar was 137 px.
const topBarMax = 72;

test.beforeAll(async () => {
  const { stock: till } = state().tills;
  for (const [body, what] of [[{ user: cashier, products: [tea] }, 'cashier'], [{ user: admin }, 'admin']]) {
    const r = await fetch(till.url + '/_test/seed', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!r.ok) throw new Error(`seeding the ${what} failed: ${r.status} ${await r.text()}`);
  }
});

// What breaks the fit of the page now open, as a list of sentences (empty when it fits).
async function misfits(page, size) {
  const found = [];
  const scroll = await page.evaluate(() => ({
    width: document.scrollingElement.scrollWidth, inner: window.innerWidth }));
  if (scroll.width > scroll.inner) found.push(`scrolls sideways (${scroll.width} > ${scroll.inner})`);
  const bar = await page.locator('nav.navbar').first().boundingBox();
  if (!bar || bar.height > topBarMax) found.push(`top bar is ${bar && bar.height} px tall`);
  const signOut = page.getByRole('link', { name: 'Sign out' });
  if (!(await signOut.isVisible())) {
    found.push('"Sign out" is hidden');
  } else {
    const b = await signOut.boundingBox();
    if (b.x < 0 || b.x + b.width > size.width || b.y < 0 || b.y + b.height > size.height)
      found.push(`"Sign out" is off the screen at ${Math.round(b.x)},${Math.round(b.y)}`);
  }
  return found;
}

for (const size of sizes) {
  for (const [role, user, more] of roles) {
    test(`every menu page of the ${role} and its forms fit ${size.width}×${size.height}`, async ({ page }) => {
      test.setTimeout(90000);
      const { stock: till } = state().tills;
      await page.setViewportSize(size);
      await signIn(page, till.url, user);

      const origin = new URL(till.url).origin;
      // The owner portal's pages are checked below, as its owner opens them.
      const pages = await menuPages(page, till.url);
      expect(pages.length).toBeGreaterThan(2);
      pages.push(...more.map((path) => origin + path));

      const problems = [];
      for (const href of pages) {
        await page.goto(href);
        // Every one of these pages is the user's own, in the till's layout: a bounce to the sign-in page
        // would leave nothing checked.
        if (!(await page.getByTestId('signed-in-user').isVisible())) {
          problems.push(`${new URL(href).pathname}: shows no signed-in top bar (at ${page.url()})`);
          continue;
        }
        for (const p of await misfits(page, size)) problems.push(`${new URL(href).pathname}: ${p}`);
      }
      expect(problems).toEqual([]);
    });
  }

  test(`the selling screen keeps the scan box, the cart and Check out in view at ${size.width}×${size.height}`, async ({ page }) => {
    const { stock: till } = state().tills;
    await page.setViewportSize(size);
    await signIn(page, till.url, cashier);
    await page.goto(till.url + '/pos/');
    const search = page.getByLabel('Scan a barcode or search by name or SKU');
    await search.fill(tea.barcode);
    await search.press('Enter');
    const line = page.getByRole('cell', { name: tea.name });
    await expect(line).toBeVisible();

    expect(await misfits(page, size)).toEqual([]);
    await page.evaluate(() => window.scrollTo(0, 0));
    for (const [what, target] of [['scan box', search], ['cart line', line],
      ['Check out', page.getByRole('button', { name: 'Check out' })]]) {
      const b = await target.boundingBox();
      expect(b, what).not.toBeNull();
      expect({ what, inView: b.x >= 0 && b.x + b.width <= size.width && b.y >= 0 && b.y + b.height <= size.height })
        .toEqual({ what, inView: true });
    }
  });
}

// Every list whose rows carry actions shows each row whole, its actions included, on a till screen: a
// column reached only by scrolling the table sideways counts as cut (an owner would not find "Settle…"
// on a drawer 200.00 short). The rows till has a row in each: [page, what it lists]. The bulk units are
// a product's, reached from its row.
const rowLists = [
  ['/inventory/', 'the products'],
  ['/inventory/categories', 'the categories'],
  ['/inventory/suppliers', 'the suppliers'],
  ['/inventory/purchases', 'the purchases'],
  ['/inventory/missing-stock', 'the missing stock'],
  ['/customer/', 'the customers'],
  ['/sales/?start_date=&end_date=', 'the sales of every day'],
  ['/user/manage', 'the users'],
  ['/owner/', 'the accounts waiting for approval'],
  ['/finance/cash_drawers', 'the cash drawers'],
  ['/finance/financial_instruments?type=Receivable', 'the receivables'],
  ['/finance/financial_instruments?type=Debt', 'the debts'],
  ['/finance/expenses', 'the expenses'],
  ['/finance/expense_categories', 'the expense categories'],
  ['/finance/assets', 'the fixed assets and the equity'],
];
// A row with actions: a button, or a link drawn as one.
const actionRows = 'tbody tr:has(button, a.btn, input[type="submit"])';

for (const size of sizes) {
  test(`every list's rows show whole with their actions at ${size.width}×${size.height}`, async ({ page }) => {
    test.setTimeout(90000);
    const { rows: till } = state().tills;
    await page.setViewportSize(size);
    await signIn(page, till.url, owner);
    await page.goto(till.url + '/inventory/');
    const bulk = await page.locator('tbody tr').getByRole('link', { name: 'Bulk units' }).first().getAttribute('href');
    const problems = [];
    for (const [path, what] of [...rowLists, [bulk, "a product's bulk units"]]) {
      await page.goto(new URL(path, till.url).href);
      const rows = await page.locator(actionRows).count();
      if (rows === 0) {
        problems.push(`${what} (${path}): no row with actions to look at`);
        continue;
      }
      for (const p of await cutAtRight(page, actionRows)) problems.push(`${what} (${path}): ${p}`);
    }
    expect(problems).toEqual([]);
  });
}

// The owner portal's pages fit a till screen too, with its menu and "Sign out" on the screen; the sales
// list shows its times on the shop's clock, written for people.
test.describe('the owner portal', () => {
  test.describe.configure({ mode: 'serial' });
  const portalOwner = { name: 'Lola Layout', username: `lola_${stamp}`, password: 'fit-portal-1', shop: `Lola Fits ${stamp}` };
  let registered = false;

  async function openPortal(page) {
    const { portal } = state().tills;
    if (!registered) {
      await registerOwner(page, portal.url, portalOwner);
      registered = true;
      const [cloudOwner] = await serviceGet('user', { username: `eq.${portalOwner.username}` });
      const [branch] = await serviceGet('branch', { store_uuid: `eq.${cloudOwner.store_uuid}` });
      // A sale rung up a minute ago, its date on the shop's clock (UTC plus one hour) as tills write it.
      const shopClock = new Date(Date.now() + 3600 * 1000 - 60 * 1000).toISOString().replace('Z', '+00:00');
      const now = new Date().toISOString();
      const { cloud } = state();
      const r = await fetch(`${cloud.url}/rest/v1/sale`, {
        method: 'POST',
        headers: { apikey: cloud.serviceKey, 'Content-Type': 'application/json' },
        body: JSON.stringify({ uuid: crypto.randomUUID(), created_at: now, last_updated: now, vector_clock: {}, deleted: false,
          store_uuid: cloudOwner.store_uuid, branch_uuid: branch.uuid, user_uuid: cloudOwner.uuid, sale_date: shopClock,
          total: 55, payment_mode: 'Cash' }),
      });
      if (!r.ok) throw new Error(`sale: ${r.status} ${await r.text()}`);
    } else {
      await signIn(page, portal.url, portalOwner);
    }
  }

  for (const size of sizes) {
    test(`every portal page fits ${size.width}×${size.height}`, async ({ page }) => {
      test.setTimeout(90000);
      await page.setViewportSize(size);
      await openPortal(page);
      const { portal } = state().tills;
      await page.goto(portal.url + '/portal/');
      const nav = page.getByTestId('portal-nav');
      const hrefs = await nav.locator('a[href]').evaluateAll((links) => links.map((a) => a.href));
      expect(hrefs.length).toBeGreaterThan(3);
      const problems = [];
      for (const href of [...new Set(hrefs)]) {
        await page.goto(href);
        const path = new URL(href).pathname;
        if (!(await page.getByTestId('signed-in-user').isVisible())) {
          problems.push(`${path}: shows no signed-in top bar (at ${page.url()})`);
          continue;
        }
        for (const p of await misfits(page, size)) problems.push(`${path}: ${p}`);
        for (const link of await nav.locator('a[href]').all()) {
          const b = await link.boundingBox();
          if (!b || b.x < 0 || b.x + b.width > size.width)
            problems.push(`${path}: the portal menu's "${(await link.innerText()).trim()}" is off the screen`);
        }
      }
      expect(problems).toEqual([]);
    });
  }

  // The portal's lists whose rows carry actions show them whole too: its owner adds a cashier, so that
  // the users' list has a row with actions beside the stores' and the branches'.
  const staff = { name: 'Chinonso Eze-Okafor', username: `chinonso_${stamp}`, password: 'fit-staff-1' };
  for (const size of sizes) {
    test(`every portal list's rows show whole with their actions at ${size.width}×${size.height}`, async ({ page }) => {
      test.setTimeout(90000);
      await page.setViewportSize(size);
      await openPortal(page);
      const { portal } = state().tills;
      await page.goto(portal.url + '/portal/users');
      if (await page.locator('tbody tr', { hasText: staff.username }).count() === 0) {
        await page.getByLabel('Full name').fill(staff.name);
        await page.getByLabel('User name').fill(staff.username);
        await page.getByLabel('Password').fill(staff.password);
        await page.getByRole('button', { name: 'Add', exact: true }).click();
        await expect(page.locator('tbody tr', { hasText: staff.username })).toBeVisible();
      }
      await page.goto(portal.url + '/portal/');
      const hrefs = await page.getByTestId('portal-nav').locator('a[href]').evaluateAll((links) => links.map((a) => a.href));
      const problems = [];
      const withRows = [];
      for (const href of [...new Set(hrefs)]) {
        await page.goto(href);
        const path = new URL(href).pathname;
        if (await page.locator(actionRows).count() === 0) continue;
        withRows.push(path);
        for (const p of await cutAtRight(page, actionRows)) problems.push(`${path}: ${p}`);
      }
      expect(withRows).toEqual(expect.arrayContaining(['/portal/stores', '/portal/branches', '/portal/users']));
      expect(problems).toEqual([]);
    });
  }

  test('the portal sales list shows the sale\'s time as people read it', async ({ page }) => {
    await openPortal(page);
    const { portal } = state().tills;
    await page.goto(portal.url + '/portal/sales');
    const row = page.getByTestId('recent-sales').locator('tr', { hasText: '55.00' }).first();
    await expect(row).toBeVisible();
    const text = await row.innerText();
    expect(text).not.toMatch(/\d{4}-\d{2}-\d{2}T/);
    const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
    const m = /(\d{1,2}) ([A-Z][a-z]{2}) (\d{4}) (\d{2}):(\d{2})/.exec(text);
    expect(m, text).not.toBeNull();
    const shown = Date.UTC(Number(m[3]), months.indexOf(m[2]), Number(m[1]), Number(m[4]), Number(m[5]));
    expect(Math.abs(shown - (Date.now() + 3600 * 1000 - 60 * 1000))).toBeLessThanOrEqual(2 * 60 * 1000);
  });
});
