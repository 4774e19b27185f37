// A till offline for a while has a few thousand changes waiting: the sync page and the top bar count
// them, "Sync now" says the cloud cannot be reached and keeps every one of them, and the page answers
// promptly throughout.
const { test, expect } = require('@playwright/test');
const { state, seedTill, signIn, syncNow } = require('../tills');

const owner = { username: 'stock_owner', password: 'stock-pass-1' };
const products = 1500;
// A loaded machine's margin: the pages answered in a fraction of a second at a hundred times this queue.
const pageTime = 15000;

async function waitingOnPage(page) {
  return Number((await page.getByTestId('pending-count').innerText()).trim());
}

test('a long queue is counted on the sync page, and Sync now without the cloud keeps all of it', async ({ page }) => {
  test.setTimeout(180000);
  page.setDefaultNavigationTimeout(pageTime);
  const { queue: till } = state().tills;
  // Each product queues its own creation and its opening stock's movement.
  const batch = [];
  for (let i = 0; i < products; i++) {
    batch.push({ name: `Queued item ${i}`, barcode: `QQ${String(i).padStart(6, '0')}`, price: 10 + (i % 7), stock: 5 });
  }
  await seedTill(till, { products: batch });

  await signIn(page, till.url, owner);
  await page.goto(till.url + '/sync/dashboard');
  const status = await (await page.request.get(till.url + '/sync/status')).json();
  const waiting = status.status.pending_operations;
  expect(waiting).toBeGreaterThanOrEqual(2 * products);
  expect(await waitingOnPage(page)).toBe(waiting);
  const byTable = status.status.diagnostics.queue.pending_by_table;
  expect(byTable.product).toBeGreaterThanOrEqual(products);
  expect(byTable.stock_movement).toBeGreaterThanOrEqual(products);

  await syncNow(page);
  const flash = page.locator('#sync-result .alert');
  await expect(flash).toHaveClass(/alert-danger/);
  await expect(flash).toContainText('The cloud cannot be reached');
  await expect(flash).toContainText('Sales and changes are kept on this till');
  // Nothing was sent and nothing was lost: the same changes wait, and the top bar says the till is offline.
  expect(await waitingOnPage(page)).toBe(waiting);
  await expect(page.getByTestId('sync-badge')).toHaveAttribute('data-state', 'offline');
  const after = await (await page.request.get(till.url + '/sync/status')).json();
  expect(after.status.pending_operations).toBe(waiting);
});
