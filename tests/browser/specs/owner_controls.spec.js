// The controls an owner and an admin reach from the shop's pages: a category's and a supplier's products
// put in and taken out, a test e-mail sent through the till's own mail server, a user's role changed,
// and a product hidden with its stock movements. Each is used for real and read back through the pages
// or the JSON of its endpoint; a cashier is refused each.
const fs = require('fs');
const path = require('path');
const { test, expect } = require('@playwright/test');
const { state, seedTill, signIn } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const owner = { username: 'stock_owner', password: 'stock-pass-1' };
const admin = { username: `ladmin_${stamp}`, password: 'admin-pass-12', role: 'admin' };
const cashier = { username: `lcash_${stamp}`, password: 'cashier-pass-1', role: 'cashier' };
const clerk = { username: `lclerk_${stamp}`, password: 'clerk-pass-12', role: 'cashier' };
const tea = { name: `Green Tea ${stamp}`, barcode: `GT${stamp}`, price: 300, cost: 200, stock: 12 };
const sugar = { name: `Cube Sugar ${stamp}`, barcode: `CS${stamp}`, price: 450, cost: 300, stock: 5 };
const salt = { name: `Sea Salt ${stamp}`, barcode: `SS${stamp}`, price: 150, cost: 90, stock: 7 };
const uuids = {};

test.beforeAll(async () => {
  const { links: till } = state().tills;
  for (const user of [admin, cashier, clerk]) await seedTill(till, { user });
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ products: [tea, sugar, salt] }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
  [uuids.tea, uuids.sugar, uuids.salt] = (await r.json()).products;
});

// A form-encoded POST from the signed-in page's own cookies, its redirect not followed (so that a
// refusal's flash waits for the next page).
function postForm(page, url, form) {
  return page.request.post(url, { form, maxRedirects: 0 });
}

async function cashierPage(browser, till) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await signIn(page, till.url, cashier);
  return { page, context };
}

// The pattern of both pages: open a row's products, put a product in, take it out, and be refused in
// words when the product has moved meanwhile.
const pages = [
  { what: 'category', path: '/inventory/categories', field: '#category-name', save: 'Save category', user: owner,
    owners: [`Drinks ${stamp}`, `Snacks ${stamp}`], product: tea, key: 'category_uuid',
    api: '/inventory/api/category_products', inList: 'products_in_category', outList: 'products_not_in_category',
    inTitle: 'In this category', outTitle: 'Without a category', add: 'Put in', remove: 'Take out',
    title: (n) => `Products in ${n}`,
    added: (p, n) => `Product "${p}" added to category "${n}".`,
    removed: (p, n) => `Product "${p}" removed from category "${n}".`,
    notHere: 'Product is not in this category.' },
  { what: 'supplier', path: '/inventory/suppliers', field: '#supplier-name', save: 'Save supplier', user: admin,
    owners: [`Lagos Wholesale ${stamp}`, `Kano Traders ${stamp}`], product: sugar, key: 'supplier_uuid',
    api: '/inventory/api/supplier_products', inList: 'products_from_supplier', outList: 'products_not_assigned_to_supplier',
    inTitle: 'From this supplier', outTitle: 'Without a supplier', add: 'Link', remove: 'Unlink',
    title: (n) => `Products from ${n}`,
    added: (p, n) => `Product "${p}" assigned to supplier "${n}".`,
    removed: (p, n) => `Product "${p}" removed from supplier "${n}".`,
    notHere: 'Product is not with this supplier.' },
];

for (const c of pages) {
  test(`the ${c.what} page puts a product in and takes it out, and says why it cannot`, async ({ page, browser }) => {
    const { links: till } = state().tills;
    await page.setViewportSize({ width: 1024, height: 768 });
    await signIn(page, till.url, c.user);
    await page.goto(till.url + c.path);
    for (const name of c.owners) {
      await page.locator(c.field).fill(name);
      await page.getByRole('button', { name: c.save }).click();
      await expect(page.locator('.alert-success', { hasText: name })).toBeVisible();
    }
    const [here, there] = c.owners;
    const row = (name) => page.getByRole('row', { name: new RegExp(name) });
    const ownerUuid = async (name) => row(name).getByRole('button', { name: 'Products' }).getAttribute('data-links-uuid');
    const hereUuid = await ownerUuid(here);
    const thereUuid = await ownerUuid(there);
    const lists = async (uuid) => (await page.request.get(`${till.url}${c.api}/${uuid}`)).json();

    await row(here).getByRole('button', { name: 'Products' }).click();
    const panel = page.locator('#product-links');
    await expect(panel.getByRole('heading', { name: c.title(here) })).toBeVisible();
    const linked = panel.getByRole('table', { name: c.inTitle });
    await expect(linked).toContainText('No product');
    await panel.getByLabel(/Find a product/).fill(c.product.name);
    await panel.getByRole('button', { name: `${c.add}: ${c.product.name}` }).click();
    await expect(panel.getByRole('status')).toHaveText(c.added(c.product.name, here));
    const line = linked.getByRole('row', { name: new RegExp(c.product.name) });
    await expect(line).toContainText(`₦${c.product.price.toFixed(2)}`);
    await expect(line).toContainText(String(c.product.stock));
    await expect(panel.getByRole('list', { name: c.outTitle })).not.toContainText(c.product.name);
    let answer = await lists(hereUuid);
    expect(answer[c.inList].map((p) => p.uuid)).toContain(uuids[c.product === tea ? 'tea' : 'sugar']);
    expect(answer[c.outList].map((p) => p.name)).not.toContain(c.product.name);
    expect(await page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth)).toBe(true);

    // Taken out, it is back among the products with none.
    await line.getByRole('button', { name: `${c.remove}: ${c.product.name}` }).click();
    await expect(panel.getByRole('status')).toHaveText(c.removed(c.product.name, here));
    await expect(panel.getByRole('list', { name: c.outTitle })).toContainText(c.product.name);
    answer = await lists(hereUuid);
    expect(answer[c.inList]).toEqual([]);
    expect(answer[c.outList].map((p) => p.name)).toContain(c.product.name);

    // Put in again, then moved elsewhere from another page: taking it out of the stale list is refused
    // in words, and the lists are read again.
    const productUuid = uuids[c.product === tea ? 'tea' : 'sugar'];
    await panel.getByRole('button', { name: `${c.add}: ${c.product.name}` }).click();
    await expect(panel.getByRole('status')).toHaveText(c.added(c.product.name, here));
    const moved = await postForm(page, till.url + c.api, { [c.key]: thereUuid, product_uuid: productUuid, action: 'add' });
    expect(moved.status()).toBe(200);
    await linked.getByRole('button', { name: `${c.remove}: ${c.product.name}` }).click();
    await expect(panel.getByRole('status')).toHaveText(c.notHere);
    await expect(panel.getByRole('status')).toHaveClass(/alert-danger/);
    await expect(linked).not.toContainText(c.product.name);
    expect((await lists(thereUuid))[c.inList].map((p) => p.uuid)).toEqual([productUuid]);

    // The endpoint reads form fields: a JSON body carries none.
    const json = await page.request.post(till.url + c.api, { data: { [c.key]: hereUuid, product_uuid: productUuid, action: 'add' } });
    expect(json.status()).toBe(400);
    expect(await json.json()).toEqual({ success: false, message: 'Missing required data.' });

    // A cashier is turned away from the page and from the endpoint, and nothing changes.
    const { page: cp, context } = await cashierPage(browser, till);
    await cp.goto(till.url + c.path);
    await expect(cp.getByText('Access Denied! Admin privileges required.')).toBeVisible();
    await expect(cp.getByRole('button', { name: 'Products' })).toHaveCount(0);
    const refused = await postForm(cp, till.url + c.api, { [c.key]: hereUuid, product_uuid: productUuid, action: 'add' });
    expect(refused.status()).toBe(302);
    await context.close();
    expect((await lists(thereUuid))[c.inList].map((p) => p.uuid)).toEqual([productUuid]);
  });
}

test('an owner sends a test e-mail from the profile page to the address typed there', async ({ page, browser }) => {
  const { links: till } = state().tills;
  const mailDir = state().mail.dir;
  await signIn(page, till.url, owner);
  await page.goto(till.url + '/user/profile');
  await page.getByLabel('E-mail address').fill(`owner.${stamp}@shop.test`);
  await page.getByRole('button', { name: 'Save e-mail' }).click();
  await expect(page.getByText('Email updated successfully.')).toBeVisible();

  const to = page.getByLabel('Send the test to');
  await expect(to).toHaveValue(`owner.${stamp}@shop.test`);
  await to.fill('not an address');
  await page.getByRole('button', { name: 'Send a test e-mail' }).click();
  await expect(page.locator('#test-email-answer'))
    .toHaveText('Not sent. No valid email address on this account. Update your email in Profile first.');

  const recipient = `manager.${stamp}@shop.test`;
  await to.fill(recipient);
  await page.getByRole('button', { name: 'Send a test e-mail' }).click();
  await expect(page.locator('#test-email-answer')).toHaveText(`Sent. Test email sent to ${recipient}. Check your inbox.`);
  const delivered = () => fs.readdirSync(mailDir).filter((f) => f.endsWith('.json'))
    .map((f) => JSON.parse(fs.readFileSync(path.join(mailDir, f), 'utf8')))
    .filter((m) => m.to.includes(recipient));
  await expect.poll(() => delivered().length).toBe(1);
  expect(delivered()[0].subject).toBe('Kovrinda — Test Email (SMTP Check)');

  // Only an owner has the control; a cashier's own request is refused.
  for (const user of [admin, cashier]) {
    const context = await browser.newContext();
    const other = await context.newPage();
    await signIn(other, till.url, user);
    await other.goto(till.url + '/user/profile');
    await expect(other.getByTestId('profile-username')).toHaveText(user.username);
    await expect(other.getByRole('button', { name: 'Send a test e-mail' })).toHaveCount(0);
    if (user === cashier) {
      const r = await other.request.post(till.url + '/auth/api/test_email', { data: { email: recipient } });
      expect(r.status()).toBe(403);
      expect(await r.json()).toEqual({ success: false, detail: 'Owner only.' });
    }
    await context.close();
  }
  expect(delivered().length).toBe(1);
});

test('an owner changes a user\'s role from the users page; an admin and a cashier cannot', async ({ page, browser }) => {
  const { links: till } = state().tills;
  await signIn(page, till.url, owner);
  await page.goto(till.url + '/user/manage');
  const row = () => page.locator(`#users-table tr[data-username="${clerk.username}"]`);
  await row().getByLabel(`New role for ${clerk.username}`).selectOption('manager');
  await row().getByRole('button', { name: 'Change role' }).click();
  await expect(page.getByText(`User "${clerk.username}" role changed to manager.`)).toBeVisible();
  await expect(row().getByRole('cell').nth(2)).toHaveText('manager');
  await expect(row().getByLabel(`New role for ${clerk.username}`)).toHaveValue('manager');
  await expect(page.locator(`#users-table tr[data-username="${owner.username}"]`).getByRole('button', { name: 'Change role' }))
    .toHaveCount(0);

  // A role the form does not offer is refused with the action's own words.
  const action = await row().locator('form', { has: page.getByRole('button', { name: 'Change role' }) }).getAttribute('action');
  expect((await postForm(page, till.url + action, { role: 'owner' })).status()).toBe(302);
  await page.goto(till.url + '/user/manage');
  await expect(page.getByText('Invalid role selected.')).toBeVisible();
  await expect(row().getByRole('cell').nth(2)).toHaveText('manager');

  // The changed user signs in with the new role.
  const context = await browser.newContext();
  const other = await context.newPage();
  await signIn(other, till.url, clerk);
  await other.goto(till.url + '/user/profile');
  await expect(other.locator('dl')).toContainText('manager');
  await context.close();

  // An admin sees no role form; a cashier's post is refused and changes nothing.
  for (const user of [admin, cashier]) {
    const ctx = await browser.newContext();
    const p = await ctx.newPage();
    await signIn(p, till.url, user);
    if (user === admin) {
      await p.goto(till.url + '/user/manage');
      await expect(p.locator(`#users-table tr[data-username="${clerk.username}"]`)).toBeVisible();
      await expect(p.getByRole('button', { name: 'Change role' })).toHaveCount(0);
    }
    expect((await postForm(p, till.url + action, { role: 'admin' })).status()).toBe(302);
    await p.goto(till.url + '/pos/');
    await expect(p.getByText('Access Denied! Owner privileges required.')).toBeVisible();
    await ctx.close();
  }
  await page.goto(till.url + '/user/manage');
  await expect(row().getByRole('cell').nth(2)).toHaveText('manager');
});

test('an owner or admin hides a product with its stock movements after a plain confirmation', async ({ page, browser }) => {
  const { links: till } = state().tills;
  const movementLinks = () => page.locator(`#movements a[href$="/stock-movements/${uuids.salt}"]`);
  await signIn(page, till.url, admin);
  await page.goto(till.url + '/inventory/stock-movements/');
  await expect(movementLinks()).toHaveCount(1);

  await page.goto(till.url + `/inventory/?search=${encodeURIComponent(salt.name)}`);
  const row = page.locator('#products tbody tr', { hasText: salt.name });
  const asked = [];
  page.once('dialog', async (dialog) => { asked.push(dialog.message()); await dialog.dismiss(); });
  await row.getByRole('button', { name: 'Hide with movements' }).click();
  await expect.poll(() => asked.length).toBe(1);
  expect(asked[0]).toContain(`Hide "${salt.name}" and all its stock movements?`);
  expect(asked[0]).toContain('its stock movements leave the stock history');
  await expect(row).toBeVisible();

  // A cashier's post is refused, and the product stays.
  const { page: cp, context } = await cashierPage(browser, till);
  expect((await postForm(cp, till.url + `/inventory/hard-delete/${uuids.salt}`, {})).status()).toBe(302);
  await context.close();
  await page.reload();
  await expect(row).toBeVisible();

  page.once('dialog', (dialog) => dialog.accept());
  await row.getByRole('button', { name: 'Hide with movements' }).click();
  await expect(page.getByText('Product and related Stock Movements permanently hidden (soft-deleted).')).toBeVisible();
  await page.goto(till.url + `/inventory/?search=${encodeURIComponent(salt.name)}`);
  await expect(page.locator('#products')).toContainText('No products match.');
  const listed = await (await page.request.get(till.url + '/inventory/api/products')).json();
  expect(listed.products.map((p) => p.uuid)).not.toContain(uuids.salt);
  expect(listed.products.map((p) => p.uuid)).toContain(uuids.tea);
  await page.goto(till.url + '/inventory/stock-movements/');
  await expect(page.locator('#movements')).toBeVisible();
  await expect(movementLinks()).toHaveCount(0);

  // The owner is offered it too.
  await signIn(page, till.url, owner);
  await page.goto(till.url + `/inventory/?search=${encodeURIComponent(tea.name)}`);
  await expect(page.locator('#products tbody tr', { hasText: tea.name }).getByRole('button', { name: 'Hide with movements' }))
    .toBeVisible();
});
