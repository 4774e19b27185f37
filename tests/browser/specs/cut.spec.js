// Nothing an owner opens on a 1024×768 till screen is cut at the right: every page of the menu, every
// page their own links open (the finance records' tabs, the stock and purchase pages, a product's
// forms) and the main forms show each button, column and box whole (no "Deac…" in the product list, no
// "12/30/202" in a date box). A page that needs a sideways scroll to reach a column counts as cut.
const { test, expect } = require('@playwright/test');
const { state, seedTill, signIn } = require('../tills');
const { cutAtRight, menuPages } = require('../fit');

const stamp = Date.now().toString(36);
const owner = { username: 'stock_owner', password: 'stock-pass-1' };
// A product with the longest words a shop types, so that its row in each list is as wide as they get.
const flour = { name: `Golden Penny Semovita Flour 10 kg ${stamp}`, barcode: `GP${stamp}`, price: 12500, cost: 9800,
  stock: 240 };
const size = { width: 1024, height: 768 };

let flourUuid;
test.beforeAll(async () => {
  const { stock: till } = state().tills;
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ products: [flour] }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
  [flourUuid] = (await r.json()).products;
});

// The forms and reports an owner opens from the menu's pages, beside the menu's own links.
const forms = () => ['/customer/add', '/inventory/add', `/inventory/edit/${flourUuid}`,
  `/inventory/products/${flourUuid}/bulk-prices`, '/inventory/upload_products', '/customer/analytics/rfm',
  '/finance/reports/profit_loss', '/finance/reports/balance_sheet', '/user/create', '/user/profile', '/user/preferences'];

test('no page of the owner\'s menu, nor a form opened from it, is cut at the right at 1024×768', async ({ page }) => {
  test.setTimeout(180000);
  const { stock: till } = state().tills;
  await page.setViewportSize(size);
  await signIn(page, till.url, owner);
  const origin = new URL(till.url).origin;
  // The owner portal's pages have a test of their own (layout.spec.js).
  const pages = await menuPages(page, till.url);
  expect(pages.length).toBeGreaterThan(10);
  pages.push(...forms().map((path) => origin + path));

  // One page of each kind: a product's edit form stands for every product's.
  const shapeOf = (href) => new URL(href).pathname.replace(/[0-9a-f]{8}-[0-9a-f-]{27,}/g, ':id');
  const shapes = new Set(pages.map(shapeOf));
  const openedFromMenu = pages.length;

  const problems = [];
  for (let i = 0; i < pages.length; i++) {
    const href = pages[i];
    const response = await page.goto(href);
    const path = new URL(href).pathname;
    if (i < openedFromMenu) {
      // Downloads, signing out and the portal are no pages of the till to look at; a receipt is a page
      // for the printer, without the menu, and has a test of its own.
      for (const link of await page.locator('main a[href]').evaluateAll((links) => links.map((a) => a.href))) {
        if (!link.startsWith(origin) || /export|download|logout|\.csv|\/portal|\/_test|\/receipt\//.test(new URL(link).pathname)) continue;
        if (shapes.has(shapeOf(link))) continue;
        shapes.add(shapeOf(link));
        pages.push(link);
      }
    }
    if (!response || response.status() >= 400 || !(await page.getByTestId('signed-in-user').isVisible())) {
      problems.push(`${path}: did not open (${response && response.status()} at ${page.url()})`);
      continue;
    }
    for (const p of await cutAtRight(page)) problems.push(`${path}: ${p}`);
  }
  expect(problems).toEqual([]);
});
