// Two tills of one branch sell from the same stock: an owner stocks a product on the first till,
// enrols a second till of the same branch with a code, signs in there and finds the product on sale
// with the stock the store holds; a sale there lowers the first till's stock at its next cycle.
const { test, expect } = require('@playwright/test');
const fs = require('fs');
const path = require('path');
const { runDir, state, serviceGet, serviceRpc, signIn, registerAndEnrol } = require('../tills');

test.describe.configure({ mode: 'serial' });

// A retry runs in a fresh worker against the same tills, which can be enrolled only once: what the
// first try did is kept for it.
const saved = path.join(runDir(), 'shared-stock.json');
const stamp = Date.now().toString(36);
let progress = {
  owner: { name: 'Tunde Twotills', username: `tunde_${stamp}`, password: 'one-shelf-two-tills-1', shop: `Tunde Stores ${stamp}` },
  product: { name: `Palm Oil ${stamp}`, sku: `PO-${stamp}` },
};
if (fs.existsSync(saved)) progress = JSON.parse(fs.readFileSync(saved, 'utf8'));
const keep = () => fs.writeFileSync(saved, JSON.stringify(progress));

// The product's row on a till's product list, read again until `expected` shows in its stock column.
async function expectStock(page, url, product, expected, timeout) {
  await expect(async () => {
    await page.goto(url + '/inventory/?search=' + encodeURIComponent(product.sku));
    const row = page.locator('#products tbody tr', { hasText: product.sku });
    await expect(row.locator('td').nth(6)).toHaveText(expected, { timeout: 1000 });
  }).toPass({ timeout });
}

test('a sale on a second till of the branch lowers the first till\'s stock', async ({ page, browser }) => {
  test.setTimeout(150000);
  const { front, back } = state().tills;
  const { owner, product } = progress;

  if (!progress.store) {
    const code = `F${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
    progress.store = await registerAndEnrol(page, front.url, owner, code);
    keep();
  }
  await signIn(page, front.url, owner);
  if (!progress.stocked) {
    await page.goto(front.url + '/inventory/add');
    await page.getByLabel('Name').fill(product.name);
    await page.getByLabel('SKU').fill(product.sku);
    await page.getByLabel('Cost price').fill('900');
    await page.getByLabel('Selling price').fill('1200');
    await page.getByLabel('Opening stock').fill('12');
    await page.getByRole('button', { name: 'Save product' }).click();
    await expect(page.getByText('Product added successfully.')).toBeVisible();
    progress.stocked = true;
    keep();
  }
  await expectStock(page, front.url, product, /^12(\.0+)?$/, 5000);

  // The second till joins the same branch, as a user does it: a code from the portal, the enrolment page.
  // It is worked in a browser of its own (tills on one host share cookies across ports), so the first
  // stays signed in as it was.
  const backContext = await browser.newContext();
  const backPage = await backContext.newPage();
  if (!progress.enrolled) {
    const [branch] = await serviceGet('branch', { store_uuid: `eq.${progress.store}` });
    const code = `B${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
    await serviceRpc('create_activation_code', { p_store_uuid: progress.store, p_branch_uuid: branch.uuid, p_code: code });
    await backPage.goto(back.url + '/auth/activate');
    await backPage.getByLabel('Enrolment code').fill(code);
    await backPage.getByRole('button', { name: 'Enrol' }).click();
    await expect(backPage.getByText(`Device activated for ${branch.name} — ${owner.shop}.`)).toBeVisible();
    progress.enrolled = true;
    keep();
  }
  await signIn(backPage, back.url, owner);
  // What the store holds is on sale there.
  await expectStock(backPage, back.url, product, /^12(\.0+)?$/, 30000);

  if (!progress.sold) {
    await backPage.goto(back.url + '/pos/');
    await backPage.getByLabel('Quantity to add').fill('3');
    const search = backPage.getByLabel('Scan a barcode or search by name or SKU');
    await search.fill(product.sku);
    await search.press('Enter');
    await expect(backPage.getByRole('cell', { name: product.name })).toBeVisible();
    await backPage.getByLabel('Amount paid').fill('3600');
    await backPage.getByRole('button', { name: 'Check out' }).click();
    await expect(backPage).toHaveURL(/\/pos\/print_receipt\//);
    progress.sold = true;
    keep();
  }
  await expectStock(backPage, back.url, product, /^9(\.0+)?$/, 5000);
  await backContext.close();

  // The first till, left alone (no sign-in, no full pull), shows the sale after its next cycles.
  await expectStock(page, front.url, product, /^9(\.0+)?$/, 30000);
});
