// What each role reaches by following links: from the menu, the pages it opens and the links on them,
// two links deep, land on exactly the pages that role may open, and none of the links it is shown is
// refused. The pages each role may open are written here from the route tables (a page's guard: every
// signed-in user, owners and admins, the owner alone, or the sales rule: owners and admins every sale,
// others the sales they recorded), never read off the menu. Also: every user's name on the bar opens
// their account and its preferences, and a customer's sales link to the sales their viewer may open.
const { test, expect } = require('@playwright/test');
const { state, seedTill, signIn, sellInCash } = require('../tills');

const stamp = Date.now().toString(36);
const owner = { username: 'stock_owner', password: 'stock-pass-1' };
const admin = { username: `radm_${stamp}`, password: 'reach-pass-1' };
const manager = { username: `rmgr_${stamp}`, password: 'reach-pass-2' };
const cashier = { username: `rcsh_${stamp}`, password: 'reach-pass-3' };
const bread = { name: `Reach Bread ${stamp}`, barcode: `RB${stamp}`, price: 250, cost: 100, stock: 50 };

// Who may open a page: every signed-in user, owners and admins, or the owner alone. The sales rule
// (owners and admins every sale, others their own) is `all` here: a walk meets only the sales the
// role's own lists show it.
const ALL = ['owner', 'admin', 'manager', 'cashier'];
const MANAGERS = ['owner', 'admin'];
const OWNER = ['owner'];

// The till's GET addresses: [path pattern, name, who may open it]. `left` marks what the walk leaves
// out: JSON answers, downloads and exports, signing in and out and enrolment, the test seeding.
const ID = '[^/?#]+';
const ROUTES = [
  ['/', 'the front page (it sends each user on to their start page)', ALL],
  ['/pos/', 'the till', ALL],
  ['/sales/', 'the sales history', ALL],
  // A sale's own link opens the sales history with that sale (its dialog, or its receipt for those who
  // cannot edit it): the history's page.
  [`/sales/${ID}/view`, "a sale's link", ALL, '/sales/'],
  [`/sales/receipt/${ID}`, "a sale's receipt", ALL],
  ['/customer/', 'the customers', ALL],
  ['/customer/add', 'a new customer', ALL],
  [`/customer/edit/${ID}`, 'a customer', ALL],
  ['/customer/analytics/rfm', 'the customer segments', ALL],
  ['/customer/analytics/rfm/settings', 'the segment settings', ALL],
  ['/dashboard/', 'the sales dashboard', ALL],
  ['/user/profile', 'my account', ALL],
  ['/user/preferences', 'my preferences', ALL],
  // The user pages carry no role guard of their route; their handlers admit owners and admins.
  ['/user/manage', 'the users', MANAGERS],
  ['/user/create', 'a new user', MANAGERS],
  [`/user/edit/${ID}`, 'a user', MANAGERS],
  // The sync pages likewise.
  ['/sync/dashboard', 'the sync page', MANAGERS],
  ['/sync/conflicts', 'the sync conflicts', MANAGERS],
  ['/sync/backups', 'the sync backups', MANAGERS],
  ['/backup/', 'the backups', MANAGERS],
  ['/inventory/', 'the products', MANAGERS],
  ['/inventory/add', 'a new product', MANAGERS],
  [`/inventory/edit/${ID}`, 'a product', MANAGERS],
  ['/inventory/upload_products', 'the product upload', MANAGERS],
  ['/inventory/categories', 'the categories', MANAGERS],
  ['/inventory/suppliers', 'the suppliers', MANAGERS],
  [`/inventory/products/${ID}/bulk-prices`, "a product's bulk prices", MANAGERS],
  ['/inventory/stock-movements/', 'the stock movements', MANAGERS],
  [`/inventory/stock-movements/${ID}`, "a product's movements", MANAGERS],
  [`/inventory/adjust-stock/${ID}`, "a product's stock adjustment", MANAGERS],
  ['/inventory/adjust-stock-all/', 'the stock adjustment of all products', MANAGERS],
  // Owners and admins only, as every other stock change (a manager is refused it).
  [`/inventory/transfer-stock/${ID}`, "a product's stock transfer", MANAGERS],
  ['/inventory/stock-report/', 'the stock report', MANAGERS],
  ['/inventory/stock-reconciliation/', 'the stock reconciliation', MANAGERS],
  ['/inventory/transfer/bulk', 'the bulk transfer', MANAGERS],
  ['/inventory/purchases', 'the purchases', MANAGERS],
  ['/inventory/purchases/new', 'a new purchase', MANAGERS],
  [`/inventory/purchases/${ID}`, 'a purchase', MANAGERS],
  [`/inventory/purchases/${ID}/edit`, "a purchase's correction", MANAGERS],
  ['/inventory/missing-stock', 'the missing stock', MANAGERS],
  [`/inventory/product/${ID}/missing-history`, "a product's missing stock", MANAGERS],
  ['/inventory/reports', 'the inventory reports', MANAGERS],
  ['/finance/dashboard', 'the finance dashboard', MANAGERS],
  ['/finance/cash_drawers', 'the cash drawers', MANAGERS],
  ['/finance/financial_instruments', 'the receivables and debts', MANAGERS],
  ['/finance/expense_categories', 'the expense categories', MANAGERS],
  ['/finance/expenses', 'the expenses', MANAGERS],
  ['/finance/assets', 'the fixed assets', MANAGERS],
  ['/finance/owners_equity', "the owners' equity", MANAGERS],
  ['/finance/reports/profit_loss', 'the profit and loss', MANAGERS],
  ['/finance/reports/balance_sheet', 'the balance sheet', MANAGERS],
  ['/finance/reports/shrinkage_analysis', 'the shrinkage report', MANAGERS],
  // The owner portal asks the cloud for every page and has a menu of its own: its start page is reached
  // here, its pages are walked by its own tests.
  ['/portal/', 'the owner portal', MANAGERS],
  ['/owner/', 'the maintenance page', OWNER],
  ['/owner/logs', 'the activity log', OWNER],
  // Left out, and pages opened only by a form's POST: the receipt the checkout answers with (the sales
  // history links the same receipt of each sale), the authenticator set-up (the profile's form opens it
  // once the password is given).
  [`/pos/print_receipt/${ID}`, 'the receipt after a checkout', 'left'],
  ['/user/profile/2fa/setup', 'the authenticator set-up', 'left'],
  ['/auth/.*', 'signing in and out', 'left'],
  ['/_test/.*', 'the test seeding', 'left'],
  ['/static/.*', 'a static file', 'left'],
  ['/qr-code', "the till's address as a picture", 'left'],
  ['/debug/qr', "the till's address, for diagnosis", 'left'],
  ['/inventory/export', 'the product export', 'left'],
  ['/inventory/download_template', 'the upload template', 'left'],
  ['/finance/expenses/export', 'the expense export', 'left'],
  ['/finance/assets/export', 'the asset export', 'left'],
  ['/backup/admin/backup/download', 'the backup download', 'left'],
  [`/customer/profile/${ID}`, "a customer's details (JSON)", 'left'],
  [`/customer/${ID}/details`, "a customer's details (JSON)", 'left'],
  [`/customer/${ID}/financial_summary`, "a customer's summary (JSON)", 'left'],
  ['/owner/cleanup-status', 'the clean-up state (JSON)', 'left'],
  ['/sync/status', 'the sync state (JSON)', 'left'],
  ['/sync/recent-sessions', 'the sync sessions (JSON)', 'left'],
  ['/sync/test-connection', 'the connection test (JSON)', 'left'],
  ['/sales/summary', 'the sales summary (JSON)', 'left'],
  ['/sales/financial_summary', 'the sales money summary (JSON)', 'left'],
  [`/sales/${ID}/edit_details`, "a sale's edit details (JSON)", 'left'],
  [`/sales/${ID}/financial_impact`, "a sale's money impact (JSON)", 'left'],
].map(([pattern, name, who, page]) => ({ re: new RegExp(`^${pattern}$`), pattern, name, who, page: page || pattern }));

function routeOf(path) {
  return ROUTES.find((r) => r.re.test(path)) || null;
}

// Where a link leads, on the till's own origin, or null for another origin and a link that opens nothing.
function target(origin, href) {
  let url;
  try { url = new URL(href); } catch (e) { return null; }
  if (url.origin !== origin || (url.pathname === '' && url.hash)) return null;
  if (url.searchParams.get('export')) return null;  // a list's CSV export
  return url;
}

// The links the open page shows (its menu included), as absolute addresses, each once. The bar's own
// links are its menu's, its drop-downs' entries and the signed-in name.
async function shownLinks(page, selector) {
  await page.waitForLoadState('load');
  return [...new Set(await page.locator(selector).evaluateAll((links) => links
    .filter((a) => !a.hasAttribute('download') && a.getAttribute('href') && !a.getAttribute('href').startsWith('#')
      && !a.getAttribute('href').startsWith('javascript:'))
    .map((a) => a.href)))];
}

// Opens `url` as the signed-in user and says what answered: the page's status, where it ended, and
// whether the till refused it (an error status, or a redirect elsewhere with a refusal's red flash).
async function open(page, url) {
  const answer = await page.goto(url);
  await page.waitForLoadState('load');
  const status = answer ? answer.status() : 0;
  const ended = new URL(page.url());
  const flash = await page.locator('.alert-danger, .alert-error').allInnerTexts().catch(() => []);
  const moved = ended.pathname !== new URL(url).pathname;
  return { status, ended: ended.pathname + ended.search, refused: status >= 400 || (moved && flash.length > 0), flash };
}

// Walks the role's menu and the links of the pages it opens, two links deep. A page whose address
// names a record is one page, opened from the first record's row that leads to it; every other address
// shown is opened once. Answers the pages reached (by route pattern), the refused links and the
// addresses that name no page of the route tables.
async function walk(page, origin) {
  const reached = new Set();
  const queued = new Set();
  const refused = [];
  const unknown = [];
  // The links among `hrefs` still to follow, as [address, where it was shown].
  const follow = (hrefs, from) => {
    const out = [];
    for (const href of hrefs) {
      const url = target(origin, href);
      if (!url || queued.has(url.href)) continue;
      const route = routeOf(url.pathname);
      if (!route) { unknown.push(`${url.pathname} (linked from ${from})`); continue; }
      if (route.who === 'left' || (route.pattern.includes(ID) && reached.has(route.page))) continue;
      reached.add(route.page);
      queued.add(url.href);
      out.push([url, from]);
    }
    return out;
  };
  const visit = async ([url, from]) => {
    const r = await open(page, url.href);
    if (r.refused) refused.push(`${url.pathname}${url.search} (linked from ${from}): ${r.status}, ended at ${r.ended} ${r.flash.join(' ')}`);
  };

  await page.goto(origin + '/');
  const first = follow(await shownLinks(page, 'nav.navbar a[href]'), 'the menu');
  const second = [];
  for (const link of first) {
    await visit(link);
    // The portal has a menu of its own, which the portal's tests walk.
    if (link[0].pathname.startsWith('/portal')) continue;
    second.push(...follow(await shownLinks(page, 'a[href]'), `${link[0].pathname}${link[0].search}`));
  }
  for (const link of second) await visit(link);
  return { reached: [...reached], refused, unknown };
}

function expectedFor(role) {
  return [...new Set(ROUTES.filter((r) => Array.isArray(r.who) && r.who.includes(role)).map((r) => r.page))];
}

test.beforeAll(async ({ browser }) => {
  const { walk: till } = state().tills;
  await seedTill(till, { user: { ...admin, role: 'admin' }, products: [bread] });
  await seedTill(till, { user: { ...manager, role: 'manager' } });
  await seedTill(till, { user: { ...cashier, role: 'cashier' } });
  // The manager and the cashier each have a sale of their own, which their sales list shows.
  const page = await browser.newPage();
  // The owner receives a purchase, which the purchase list shows.
  await signIn(page, till.url, owner);
  await page.goto(till.url + '/inventory/purchases/new');
  await page.getByLabel('Search products').fill(bread.barcode);
  await page.getByLabel('Search products').press('Enter');
  await page.getByLabel(`Quantity of ${bread.name}`).fill('5');
  await page.getByLabel(`Unit cost of ${bread.name}`).fill('100');
  await page.getByRole('button', { name: 'Save purchase' }).click();
  await expect(page.locator('#purchase-status')).toHaveText('unpaid');
  for (const user of [manager, cashier]) {
    await signIn(page, till.url, user);
    await sellInCash(page, till.url, bread, 1, bread.price);
  }
  await page.close();
});

for (const [role, user] of [['owner', owner], ['admin', admin], ['manager', manager], ['cashier', cashier]]) {
  test(`the ${role}'s menu and its pages' links reach the pages the ${role} may open, none refused`, async ({ page }) => {
    test.setTimeout(180000);
    const { walk: till } = state().tills;
    await page.setViewportSize({ width: 1024, height: 768 });
    await signIn(page, till.url, user);
    const found = await walk(page, new URL(till.url).origin);
    const name = (pattern) => `${ROUTES.find((r) => r.pattern === pattern).name} (${pattern})`;
    expect(found.unknown, 'links to addresses that no route table names').toEqual([]);
    expect(found.refused, 'links shown to the user that the till refuses').toEqual([]);
    const expected = expectedFor(role);
    expect(expected.filter((p) => !found.reached.includes(p)).map(name), `pages the ${role} may open but cannot reach`)
      .toEqual([]);
    expect(found.reached.filter((p) => !expected.includes(p)).map(name), `pages the ${role} reaches but may not open`)
      .toEqual([]);
    // And the till agrees with the table: each page of no record that the role may not open is refused
    // when its address is typed.
    const admitted = [];
    for (const r of ROUTES.filter((r) => Array.isArray(r.who) && !r.who.includes(role) && !r.pattern.includes(ID))) {
      if (!(await open(page, till.url + r.pattern)).refused) admitted.push(name(r.pattern));
    }
    expect(admitted, `pages the ${role} may not open that the till serves`).toEqual([]);
  });
}

for (const [role, user] of [['cashier', cashier], ['manager', manager]]) {
  test(`a ${role}'s name on the bar opens their account, which opens their preferences`, async ({ page }) => {
    const { walk: till } = state().tills;
    await page.setViewportSize({ width: 1024, height: 768 });
    await signIn(page, till.url, user);
    await page.goto(till.url + '/customer/');
    await page.getByTestId('signed-in-user').click();
    await expect(page).toHaveURL(/\/user\/profile$/);
    await expect(page.getByRole('heading', { name: 'My account' })).toBeVisible();
    await expect(page.getByTestId('profile-username')).toHaveText(user.username);
    await page.getByRole('link', { name: 'Preferences' }).click();
    await expect(page).toHaveURL(/\/user\/preferences$/);
    await expect(page.getByRole('button', { name: 'Save preferences' })).toBeVisible();
  });
}

test("a cashier's customer details link to the cashier's own sale and name another's without a link", async ({ page }) => {
  const { walk: till } = state().tills;
  const buyer = { name: `Reach Buyer ${stamp}`, phone: `081${Date.now().toString().slice(-8)}` };
  // The owner adds the customer at the till and sells to them; then the cashier sells to them too.
  const sales = {};
  for (const [who, user] of [['owner', owner], ['cashier', cashier]]) {
    await signIn(page, till.url, user);
    await page.goto(till.url + '/pos/');
    if (who === 'owner') {
      await page.getByRole('button', { name: 'New', exact: true }).click();
      await page.getByLabel("New customer's name").fill(buyer.name);
      await page.getByLabel("New customer's phone").fill(buyer.phone);
      await page.getByRole('button', { name: 'Add customer' }).click();
    } else {
      await page.getByLabel('Customer (for credit or store credit)').fill(buyer.phone);
      await page.getByLabel('Customer (for credit or store credit)').press('Enter');
    }
    await expect(page.getByTestId('chosen-customer')).toContainText(buyer.name);
    const search = page.getByLabel('Scan a barcode or search by name or SKU');
    await search.fill(bread.barcode);
    await search.press('Enter');
    await expect(page.getByTestId('cart-total')).toHaveText('₦250.00');
    await page.getByLabel('Amount paid').fill('250');
    await page.getByRole('button', { name: 'Check out' }).click();
    await expect(page).toHaveURL(/\/pos\/print_receipt\//);
    sales[who] = page.url().split('/').pop().split('?')[0];
  }

  await page.goto(till.url + '/customer/');
  await page.getByLabel('Search customers').fill(buyer.phone);
  await page.locator('#customers tr', { hasText: buyer.name }).getByRole('button', { name: 'Details' }).click();
  const dialog = page.getByRole('dialog');
  const own = sales.cashier.slice(0, 8).toUpperCase();
  const other = sales.owner.slice(0, 8).toUpperCase();
  await expect(dialog.locator(`tr[data-sale="${sales.owner}"]`)).toContainText(other);
  await expect(dialog.locator(`tr[data-sale="${sales.owner}"]`).getByRole('link')).toHaveCount(0);
  await dialog.getByRole('link', { name: own }).click();
  await expect(page).toHaveURL(new RegExp(`/sales/receipt/${sales.cashier}$`));
  await expect(page.getByText(own, { exact: false }).first()).toBeVisible();
});
