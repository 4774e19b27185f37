// The owner portal's dashboard away from the shop: the owner opens it, picks another period and
// another store, and the figures follow, read from the cloud alone; the finance page shows the same
// month's profit.
const { test, expect } = require('@playwright/test');
const { state, serviceGet, registerOwner } = require('../tills');

const stamp = Date.now().toString(36);
const owner = { name: 'Iris Owner', username: `iris_${stamp}`, password: 'portal-pass-2', shop: `Iris Goods ${stamp}` };

async function putRow(table, row) {
  const { cloud } = state();
  const now = new Date().toISOString();
  const r = await fetch(`${cloud.url}/rest/v1/${table}`, {
    method: 'POST',
    headers: { apikey: cloud.serviceKey, 'Content-Type': 'application/json' },
    body: JSON.stringify({ uuid: crypto.randomUUID(), created_at: now, last_updated: now, vector_clock: {}, deleted: false, ...row }),
  });
  if (!r.ok) throw new Error(`${table}: ${r.status} ${await r.text()}`);
}

const putSale = (store, branch, user, date, total) =>
  putRow('sale', { store_uuid: store, branch_uuid: branch, user_uuid: user, sale_date: date, total, payment_mode: 'cash' });

test('the owner sees each store\'s figures for the period chosen', async ({ page }) => {
  const { portal } = state().tills;
  await registerOwner(page, portal.url, owner);
  await page.getByTestId('portal-nav').getByRole('link', { name: 'Stores' }).click();
  await page.getByRole('link', { name: 'New store' }).click();
  await page.getByLabel('Store name').fill(`${owner.shop} Annex`);
  await page.getByLabel('First branch').fill('Annex Road');
  await page.getByLabel('Code').fill('anx');
  await page.getByRole('button', { name: 'Create store' }).click();
  await expect(page.getByTestId('portal-store-name')).toHaveText(`${owner.shop} Annex`);

  const [cloudOwner] = await serviceGet('user', { username: `eq.${owner.username}` });
  const stores = await serviceGet('store', { owner_id: `eq.${cloudOwner.uuid}` });
  const first = stores.find((s) => s.name === owner.shop), annex = stores.find((s) => s.name !== owner.shop);
  const [firstBranch] = await serviceGet('branch', { store_uuid: `eq.${first.uuid}` });
  const [annexBranch] = await serviceGet('branch', { store_uuid: `eq.${annex.uuid}` });
  await putSale(first.uuid, firstBranch.uuid, cloudOwner.uuid, '2024-03-10T10:00:00', 120);
  await putSale(first.uuid, firstBranch.uuid, cloudOwner.uuid, '2024-04-02T10:00:00', 45);
  await putSale(annex.uuid, annexBranch.uuid, cloudOwner.uuid, '2024-03-11T10:00:00', 7);

  const periodForm = page.getByTestId('period-form');
  const show = async (from, to) => {
    await periodForm.getByLabel('From').fill(from);
    await periodForm.getByLabel('To').fill(to);
    await periodForm.getByRole('button', { name: 'Show' }).click();
  };
  await page.getByTestId('portal-nav').getByRole('link', { name: 'Overview' }).click();
  await show('2024-03-01', '2024-03-31');
  await expect(page.getByTestId('total-tx')).toHaveText('1');
  await expect(page.getByTestId('total-revenue')).toContainText('7.00');

  await page.getByTestId('store-switcher').click();
  await page.getByRole('link', { name: owner.shop, exact: true }).click();
  await page.getByTestId('portal-nav').getByRole('link', { name: 'Overview' }).click();
  await show('2024-03-01', '2024-03-31');
  await expect(page.getByTestId('portal-store-name')).toHaveText(owner.shop);
  await expect(page.getByTestId('total-revenue')).toContainText('120.00');
  await show('2024-04-01', '2024-04-30');
  await expect(page.getByTestId('total-revenue')).toContainText('45.00');
  await expect(page.locator('#sales-chart')).toBeVisible();

  // The finance page of the same month: the expense comes off the profit.
  await putRow('expense', { store_uuid: first.uuid, branch_uuid: firstBranch.uuid, date: '2024-04-03', amount: 5, description: 'Bags' });
  await page.getByTestId('portal-nav').getByRole('link', { name: 'Finance' }).click();
  await show('2024-04-01', '2024-04-30');
  await expect(page.getByTestId('total-revenue')).toContainText('45.00');
  await expect(page.getByTestId('net-profit')).toContainText('40.00');
  await expect(page.locator('#finance-trend')).toBeVisible();
});
