// Two tills of one store work apart: the owner keys the same new product (one name, one SKU) on both
// while neither reaches the cloud, sells some on each, and the tills come back. Each till then lists
// one product, with the stock both sales leave of both openings, and its sync page says the two
// records became one.
const { test, expect } = require('@playwright/test');
const fs = require('fs');
const path = require('path');
const { runDir, state, serviceGet, serviceRpc, control, signIn, registerAndEnrol } = require('../tills');

test.describe.configure({ mode: 'serial' });

// A retry runs in a fresh worker against the same tills, which can be enrolled only once: what the first
// try did is kept for it.
const saved = path.join(runDir(), 'two-tills-apart.json');
const stamp = Date.now().toString(36);
let progress = {
  owner: { name: 'Ada Apart', username: `ada_${stamp}`, password: 'two-tills-apart-1', shop: `Ada Stores ${stamp}` },
  product: { name: `Groundnut Oil ${stamp}`, sku: `GO-${stamp}` },
};
if (fs.existsSync(saved)) progress = JSON.parse(fs.readFileSync(saved, 'utf8'));
const keep = () => fs.writeFileSync(saved, JSON.stringify(progress));

async function digestOf(url) {
  const r = await fetch(url + '/_test/device');
  const { device_key_digest: digest } = await r.json();
  if (!digest) throw new Error(`the till at ${url} is not enrolled`);
  return digest;
}

// Every request the till makes with its device key is dropped before the cloud reads it.
async function cutOff(name, url) {
  await control('POST', '/faults', { name: `apart-${name}-${stamp}`, rate: 1.0, kinds: ['drop_before'],
    match_headers: { 'x-device-key': await digestOf(url) } });
}
const reconnect = (name) => control('DELETE', `/faults?name=apart-${name}-${stamp}`);

async function keyProduct(page, url, product) {
  await page.goto(url + '/inventory/add');
  await page.getByLabel('Name').fill(product.name);
  await page.getByLabel('SKU').fill(product.sku);
  await page.getByLabel('Cost price').fill('900');
  await page.getByLabel('Selling price').fill('1200');
  await page.getByLabel('Opening stock').fill('10');
  await page.getByRole('button', { name: 'Save product' }).click();
  await expect(page.getByText('Product added successfully.')).toBeVisible();
}

async function sell(page, url, product, quantity) {
  await page.goto(url + '/pos/');
  await page.getByLabel('Quantity to add').fill(String(quantity));
  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  await search.fill(product.sku);
  await search.press('Enter');
  await expect(page.getByRole('cell', { name: product.name })).toBeVisible();
  await page.getByLabel('Amount paid').fill(String(1200 * quantity));
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);
}

test('one product keyed apart on two tills becomes one, with both sales', async ({ page, browser }) => {
  test.setTimeout(240000);
  const { apart_a: first, apart_b: second } = state().tills;
  const { owner, product } = progress;
  const otherContext = await browser.newContext();  // tills on one host share cookies across ports
  const other = await otherContext.newPage();

  if (!progress.store) {
    const code = `A${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
    progress.store = await registerAndEnrol(page, first.url, owner, code);
    keep();
  }
  if (!progress.enrolled) {
    const [branch] = await serviceGet('branch', { store_uuid: `eq.${progress.store}` });
    const code = `B${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
    await serviceRpc('create_activation_code', { p_store_uuid: progress.store, p_branch_uuid: branch.uuid, p_code: code });
    await other.goto(second.url + '/auth/activate');
    await other.getByLabel('Enrolment code').fill(code);
    await other.getByRole('button', { name: 'Enrol' }).click();
    await expect(other.getByText(`Device activated for ${branch.name} — ${owner.shop}.`)).toBeVisible();
    progress.enrolled = true;
    keep();
  }
  await signIn(page, first.url, owner);
  await signIn(other, second.url, owner);

  if (!progress.keyed) {
    await cutOff('a', first.url);
    await cutOff('b', second.url);
    await keyProduct(page, first.url, product);
    await keyProduct(other, second.url, product);
    await sell(page, first.url, product, 2);
    await sell(other, second.url, product, 3);
    progress.keyed = true;
    keep();
  }
  // Apart for real: the cloud has not heard of the product yet.
  expect(await serviceGet('product', { sku: `eq.${product.sku}` })).toHaveLength(0);
  await reconnect('a');
  await reconnect('b');

  // Each till lists the product once, with 10 + 10 opened and 2 + 3 sold.
  for (const [p, till] of [[page, first], [other, second]]) {
    await expect(async () => {
      await p.goto(till.url + '/inventory/?search=' + encodeURIComponent(product.sku));
      const rows = p.locator('#products tbody tr', { hasText: product.sku });
      await expect(rows).toHaveCount(1, { timeout: 1000 });
      await expect(rows.first().locator('td').nth(6)).toHaveText(/^15(\.0+)?$/, { timeout: 1000 });
    }).toPass({ timeout: 90000 });
  }
  // The cloud holds one product of the SKU, and both sales' lines name it.
  const products = await serviceGet('product', { sku: `eq.${product.sku}`, deleted: 'is.false' });
  expect(products).toHaveLength(1);
  const lines = await serviceGet('sale_item', { product_uuid: `eq.${products[0].uuid}` });
  expect(lines).toHaveLength(2);

  // The sync page of the till whose record gave way says what became of it.
  let told = 0;
  for (const [p, till] of [[page, first], [other, second]]) {
    await p.goto(till.url + '/sync/conflicts');
    if (await p.getByText(product.name).count()) told += 1;
  }
  expect(told).toBeGreaterThan(0);
  await otherContext.close();
});

// After the merge above, both tills' sync pages tell it in the shop's words, once each: the records
// shared an SKU, both openings (10 + 10) were added together so that a shelf counted twice can be
// corrected, and the other till is named by its device name and short id, as the device lists show it.
// The till whose record was kept learns of the merge through the cloud and says so in its own words.
test('both tills\' sync pages tell the merge: the same SKU, the two opening stocks added together', async ({ page, browser }) => {
  test.setTimeout(120000);
  const { apart_a: first, apart_b: second } = state().tills;
  const { owner, product } = progress;
  const otherContext = await browser.newContext();
  const other = await otherContext.newPage();
  await signIn(page, first.url, owner);
  await signIn(other, second.url, owner);
  const devices = await serviceGet('device_registry', { store_uuid: `eq.${progress.store}` });
  const shortIds = devices.map((d) => d.uuid.slice(0, 8));

  let gaveWay = 0;
  let kept = 0;
  for (const [p, till] of [[page, first], [other, second]]) {
    const rows = p.locator('#conflicts tbody tr', { hasText: product.name });
    // The kept record's till lists the merge once its pull has brought the other till's record of it.
    await expect(async () => {
      await p.goto(till.url + '/sync/conflicts');
      await expect(rows).toHaveCount(1, { timeout: 1000 });
      await expect(rows.first().locator('.conflict-summary')).toContainText('Two records with the same SKU became one',
        { timeout: 1000 });
    }).toPass({ timeout: 60000 });
    const row = rows.first();
    const text = (await row.locator('.conflict-summary').innerText()).replace(/\s+/g, ' ');
    expect(text).toContain('Each record came with an opening stock (10.000 on ');
    expect(text).toContain('added together: 20.000 in all');
    expect(text).toContain('correct the stock with an adjustment');
    expect(text).not.toContain('one name');
    const named = /till “[^”]+” \(([0-9a-f]{8})\)/.exec(text);
    expect(named, text).not.toBeNull();
    expect(shortIds).toContain(named[1]);
    if (text.includes(`this till's product “${product.name}” gave way`)) {
      gaveWay += 1;
    } else {
      expect(text).toContain('Two records with the same SKU became one: the product made on till “');
      expect(text).toContain(`gave way to this till's product “${product.name}”, the store's record of that SKU`);
      kept += 1;
    }
  }
  // One record gave way, on one till; the till whose record was kept was told too.
  expect(gaveWay).toBe(1);
  expect(kept).toBe(1);
  await otherContext.close();
});

// The merged product counted 2 short on the first till; apart, the first till finds the 2 and the second
// writes them off, each on its missing-stock page. The first comes back first: its find stands on both
// tills and in the cloud, and each till's sync page says which stood.
test('a missing record found on one till and written off on the other: the first back stands, both pages say so', async ({ page, browser }) => {
  test.setTimeout(240000);
  const { apart_a: first, apart_b: second } = state().tills;
  const { owner, product } = progress;
  const otherContext = await browser.newContext();
  const other = await otherContext.newPage();
  await signIn(page, first.url, owner);
  await signIn(other, second.url, owner);
  const [held] = await serviceGet('product', { sku: `eq.${product.sku}`, deleted: 'is.false' });

  if (!progress.resolvedApart) {
    if (!progress.countedShort) {
      await page.goto(first.url + '/inventory/adjust-stock-all/');
      await page.getByPlaceholder('Search by name, SKU or barcode').fill(product.sku);
      await page.getByRole('row', { name: new RegExp(product.name) }).getByRole('link', { name: 'Adjust' }).click();
      await page.getByLabel('Change (use a minus sign to take stock out)').fill('-2');
      await page.getByLabel('Reason').fill('Counted short');
      await page.getByRole('button', { name: 'Apply adjustment' }).click();
      await expect(page.getByText(/recorded as missing inventory/)).toBeVisible();
      progress.countedShort = true;
      keep();
    }
    // The second till holds the record before both go apart.
    await expect(async () => {
      await other.goto(second.url + '/inventory/missing-stock');
      await expect(other.locator('#missing-records tr', { hasText: product.name }).locator('.resolve-form'))
        .toHaveCount(1, { timeout: 1000 });
    }).toPass({ timeout: 60000 });
    await cutOff('a', first.url);
    await cutOff('b', second.url);
    for (const [p, till, field] of [[page, first, 'Found quantity'], [other, second, 'Written-off quantity']]) {
      await p.goto(till.url + '/inventory/missing-stock');
      const row = p.locator('#missing-records tr', { hasText: product.name });
      await row.getByLabel(field).fill('2');
      await row.getByRole('button', { name: 'Resolve' }).click();
      await expect(p.getByText(/Fully resolved\./)).toBeVisible();
    }
    progress.resolvedApart = true;
    keep();
  }
  // The first till comes back and its find reaches the cloud; then the second.
  await reconnect('a');
  await expect.poll(async () => (await serviceGet('missing_stock', { product_uuid: `eq.${held.uuid}` }))
    .map((r) => r.status).join(), { timeout: 60000 }).toBe('resolve:found');
  await reconnect('b');

  const says = {
    [first.url]: 'reached the cloud first and stands; the other was undone.',
    [second.url]: 'was undone, and the record reads as',
  };
  for (const [p, till] of [[page, first], [other, second]]) {
    await expect(async () => {
      await p.goto(till.url + '/sync/conflicts');
      const row = p.locator('#conflicts tbody tr', { hasText: `The missing stock of “${product.name}”` }).first();
      await expect(row.locator('.conflict-summary')).toContainText(says[till.url], { timeout: 1000 });
    }).toPass({ timeout: 90000 });
    // The register's found records hold it on both tills, none of the written-off ones.
    await p.goto(till.url + '/inventory/missing-stock?status=found');
    await expect(p.locator('#missing-records tr', { hasText: product.name })).toHaveCount(1);
    await p.goto(till.url + '/inventory/missing-stock?status=writeoff');
    await expect(p.locator('#missing-records tr', { hasText: product.name })).toHaveCount(0);
  }
  const [record] = await serviceGet('missing_stock', { product_uuid: `eq.${held.uuid}` });
  expect(Number(record.found_quantity)).toBe(2);
  expect(Number(record.writeoff_quantity)).toBe(0);
  await otherContext.close();
});
