// The selling screen of a big shop (the search till: 10,000 products and "Browser Rice"): the search box
// finds products by name, SKU and barcode as the cashier types, lists the matching rows in name order
// (saying how many a long list leaves out), and a scan adds its product, on a till screen and a wide one.
const { test, expect } = require('@playwright/test');
const { state, signIn } = require('../tills');

const owner = { username: 'stock_owner', password: 'stock-pass-1' };
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// A result row shows the product's name, then " · " and its SKU, then its price and stock.
const row = (name) => new RegExp('^' + escape(name) + ' · ');

// The seeding tool's product i is "<word> <size> <i>" with SKU "SKU-<100000 + i>" and barcode
// <6000000000000 + i>.
const SEARCHES = [
  { what: 'part of a name, in another case', text: 'TEA jumbo 1',
    rows: ['Tea Jumbo 1068', 'Tea Jumbo 1176', 'Tea Jumbo 1284', 'Tea Jumbo 1392', 'Tea Jumbo 1500', 'Tea Jumbo 1608',
      'Tea Jumbo 1716', 'Tea Jumbo 1824', 'Tea Jumbo 1932'] },
  { what: 'the start of a SKU', text: 'sku-10432',
    rows: ['Beans Small 4321', 'Flour Small 4328', 'Milk Small 4327', 'Oil Small 4324', 'Pasta Small 4329',
      'Rice Small 4320', 'Salt Small 4323', 'Soap Small 4325', 'Sugar Small 4322', 'Tea Small 4326'] },
  { what: 'a whole SKU', text: 'SKU-107777', rows: ['Beans Small 7777'] },
  { what: 'a barcode typed by hand', text: '6000000007777', rows: ['Beans Small 7777'] },
  { what: 'a text no product holds', text: 'no such product', rows: [] },
];

for (const size of [{ width: 1366, height: 768 }, { width: 1024, height: 768 }]) {
  test.describe(`the selling screen over 10,000 products at ${size.width}×${size.height}`, () => {
    test.use({ viewport: size });

    test('the search lists the products whose name, SKU or barcode holds the typed text', async ({ page }) => {
      const { search: till } = state().tills;
      await signIn(page, till.url, owner);
      await page.goto(till.url + '/pos/');
      const search = page.getByLabel('Scan a barcode or search by name or SKU');
      const rows = page.locator('#pos-results').getByRole('button');
      const more = page.locator('#pos-results .pos-results-more');
      for (const { what, text, rows: names } of SEARCHES) {
        await search.fill('');
        await search.pressSequentially(text);
        await expect(rows, what).toHaveText(names.map(row));
        if (names.length) await expect(rows.first(), what).toBeInViewport();
        await expect(more, `${what}: every match is listed`).toHaveCount(0);
      }

      // A word that hundreds of products hold lists a short page of them, in name order, all holding it.
      await search.fill('rice');
      await expect(rows.first()).toHaveText(row('Browser Rice'));
      const shown = (await rows.allInnerTexts()).map((t) => t.slice(0, t.indexOf(' · ')));
      expect(shown.length).toBeGreaterThan(1);
      expect(shown.length).toBeLessThanOrEqual(50);
      expect(shown.every((name) => name.toLowerCase().includes('rice'))).toBe(true);
      expect(shown).toEqual([...shown].sort());
      // ... and says how many it leaves out.
      await expect(more).toHaveText(/^Showing \d+ of \d+ matching products: type more to narrow the list\.$/);
      const [, listed, total] = (await more.innerText()).match(/Showing (\d+) of (\d+)/).map(Number);
      expect(listed).toBe(shown.length);
      expect(total).toBeGreaterThan(listed);
    });

    test('a scanned barcode adds its product to the cart', async ({ page }) => {
      // Each screen size scans a product of its own: the cart is the owner's, kept between the tests.
      const [barcode, name] = size.width === 1366 ? ['6000000009998', 'Flour Family 9998']
        : ['6000000009997', 'Milk Family 9997'];
      const { search: till } = state().tills;
      await signIn(page, till.url, owner);
      await page.goto(till.url + '/pos/');
      const search = page.getByLabel('Scan a barcode or search by name or SKU');
      await expect(page.getByRole('cell', { name })).toHaveCount(0);
      await search.pressSequentially(barcode);
      await search.press('Enter');
      await expect(page.getByRole('cell', { name })).toBeVisible();
      await expect(search).toHaveValue('');
    });
  });
}
