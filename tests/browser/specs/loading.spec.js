// A new till's first pull shows how far it has come: while the cloud is slow to answer, the loading
// page counts the tables loaded of all and the rows so far; then it says what the till holds.
const { test, expect } = require('@playwright/test');
const { state, serviceGet, serviceRpc, control, registerOwner } = require('../tills');

test('the loading page shows the first pull coming in, then what the till holds', async ({ page }) => {
  test.setTimeout(90000);
  const { loading: till } = state().tills;
  const stamp = Date.now().toString(36);
  const owner = { name: 'Lola Loading', username: `lola_${stamp}`, password: 'first-pull-1', shop: `Lola Goods ${stamp}` };
  await registerOwner(page, till.url, owner);
  const [cloudOwner] = await serviceGet('user', { username: `eq.${owner.username}` });
  const store = cloudOwner.store_uuid;
  const [branch] = await serviceGet('branch', { store_uuid: `eq.${store}` });
  const code = `L${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
  await serviceRpc('create_activation_code', { p_store_uuid: store, p_branch_uuid: branch.uuid, p_code: code });

  // The cloud takes its time with this store's customers: the pull waits there, the tables before
  // them loaded.
  await control('POST', '/script', { answers: [{ method: 'GET', path_prefix: '/rest/v1/customer', delay_ms: 5000,
    match_headers: { 'x-store-uuid': store } }] });
  try {
    await page.goto(till.url + '/auth/activate');
    await page.getByLabel('Enrolment code').fill(code);
    await page.getByRole('button', { name: 'Enrol' }).click();
    await expect(page.getByText(`Device activated for ${branch.name} — ${owner.shop}. Pulling store data…`)).toBeVisible();

    const progress = page.getByTestId('sync-progress');
    const line = progress.getByText(/\d+ of \d+ tables loaded, [\d.,\u00a0\u202f ]+ rows so far/);
    await expect(line).toBeVisible();
    const [, done, total, rows] = (await line.textContent()).match(/(\d+) of (\d+) tables loaded, ([\d.,\u00a0\u202f ]+) rows/);
    expect(Number(done)).toBeGreaterThan(0);
    expect(Number(done)).toBeLessThan(Number(total));
    expect(Number(rows.replace(/\D/g, ''))).toBeGreaterThan(0);
    await expect(page.getByText(/\d+ products and [1-9]\d* users on this till\./)).toBeVisible({ timeout: 30000 });
    await expect(progress).toBeHidden();
    await expect(page.getByRole('link', { name: 'Continue to sign-in' })).toBeVisible();
  } finally {
    await control('DELETE', `/script?x-store-uuid=${encodeURIComponent(store)}`);
  }
});
