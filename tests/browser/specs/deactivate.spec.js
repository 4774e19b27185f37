// An owner deactivates a till from the store's settings page: the form and its warning, the refusals
// (wrong word, wrong password, changes the cloud has not taken yet), the wipe that ends on the landing
// page, the same till enrolled again; and, once the owner revokes it, a landing page that says only that.
const { test, expect } = require('@playwright/test');
const fs = require('fs');
const path = require('path');
const { runDir, state, serviceGet, serviceRpc, control, signIn, registerAndEnrol, syncNow, seedTill, sellInCash } = require('../tills');

test.describe.configure({ mode: 'serial' });

// A retry runs in a fresh worker against the same till: what the first try did to it is kept for it.
const saved = path.join(runDir(), 'deactivate.json');
const stamp = Date.now().toString(36);
let progress = {
  owner: { name: 'Dayo Reset', username: `dayo_${stamp}`, password: 'wipe-and-go-1', shop: `Dayo Stores ${stamp}` },
  product: `Wiped Yam ${stamp}`,
};
if (fs.existsSync(saved)) progress = JSON.parse(fs.readFileSync(saved, 'utf8'));
const keep = () => fs.writeFileSync(saved, JSON.stringify(progress));
const screen = { width: 1024, height: 768 };
const fits = (page) => page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth);

const WIPED = 'Device deactivated and local data wiped. You can now re-activate.';
const UNLINKED = 'This till is not linked to a store yet.';
const REVOKED = 'This till was revoked or suspended by the store owner.';

async function deactivate(page, url, password, word) {
  await page.goto(url + '/portal/settings');
  const form = page.getByTestId('deactivate-form');
  await form.getByLabel('Your password').fill(password);
  await form.getByLabel('Type DEACTIVATE to confirm').fill(word);
  page.once('dialog', (dialog) => dialog.accept());
  await form.getByRole('button', { name: 'Deactivate this till' }).click();
}

// Enrols the till with a new code of the store's first branch and signs the owner in, who is known
// only to the cloud after a wipe.
async function enrol(page, url) {
  const [branch] = await serviceGet('branch', { store_uuid: `eq.${progress.store}` });
  const code = `D${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
  await serviceRpc('create_activation_code', { p_store_uuid: progress.store, p_branch_uuid: branch.uuid, p_code: code });
  await page.goto(url + '/');
  await page.getByRole('link', { name: /Enrol this till/ }).click();
  await page.getByLabel('Enrolment code').fill(code);
  await page.getByRole('button', { name: 'Enrol' }).click();
  await expect(page.getByText(`Device activated for ${branch.name} — ${progress.owner.shop}.`)).toBeVisible();
}

test('the settings page of an enrolled till holds the deactivation form, which refuses a wrong word or password', async ({ page }) => {
  const { deact: till } = state().tills;
  await page.setViewportSize(screen);
  if (!progress.store) {
    progress.store = await registerAndEnrol(page, till.url, progress.owner, `DE-${stamp.slice(-4).toUpperCase()}-A1`);
    keep();
  }
  await signIn(page, till.url, progress.owner);
  await page.goto(till.url + '/portal/settings');
  const form = page.getByTestId('deactivate-form');
  await expect(form.getByRole('heading', { name: 'Deactivate this till' })).toBeVisible();
  await expect(form).toContainText('deletes everything this till keeps');
  await expect(form).toContainText('Sync first');
  expect(await fits(page)).toBe(true);

  const cases = [
    { password: progress.owner.password, word: 'DEACTIVATED', flash: 'Please type "DEACTIVATE" to confirm.' },
    { password: 'not-the-password', word: 'DEACTIVATE', flash: 'Incorrect password. Deactivation cancelled.' },
  ];
  for (const c of cases) {
    await deactivate(page, till.url, c.password, c.word);
    await expect(page.getByText(c.flash)).toBeVisible();
    await expect(page).toHaveURL(/\/portal\/settings$/);
    await expect(page.getByTestId('deactivate-form')).toBeVisible();
    await expect(page.getByTestId('signed-in-user')).toContainText(progress.owner.username);
    expect(await fits(page)).toBe(true);
  }
});

test('deactivation is refused while changes wait for the cloud, and goes on once they are synchronised', async ({ page }) => {
  test.setTimeout(120000);
  const { deact: till } = state().tills;
  await page.setViewportSize(screen);
  if (progress.wiped) return;
  await signIn(page, till.url, progress.owner);
  // The cloud refuses this store's pushes from here, so the new product waits on the till.
  await control('POST', '/script', { answers: Array.from({ length: 100 }, () => ({
    status: 200, method: 'POST', path_prefix: '/rest/v1/rpc/sync_bulk_upsert',
    body: { batches: [], errors: [{ table: 'product', error: 'The cloud could not store product rows' }] },
    match_headers: { 'x-store-uuid': progress.store } })) });
  try {
    const r = await fetch(till.url + '/_test/seed', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ products: [{ name: progress.product, barcode: `WY${stamp}`, price: 450 }] }),
    });
    expect(r.ok).toBeTruthy();
    await deactivate(page, till.url, progress.owner.password, 'DEACTIVATE');
    await expect(page.getByText(/Deactivation cancelled: (1 change has|([2-9]|[1-9]\d+) changes have) not been synchronised yet\. Sync first\./))
      .toBeVisible();
    await expect(page).toHaveURL(/\/portal\/settings$/);
    await expect(page.getByTestId('signed-in-user')).toContainText(progress.owner.username);
  } finally {
    await control('DELETE', `/script?x-store-uuid=${encodeURIComponent(progress.store)}`);
  }

  // Synchronised from the sync page, the changes reach the cloud and the wipe may go on.
  await page.goto(till.url + '/portal/settings');
  await page.getByTestId('deactivate-form').getByRole('link', { name: 'Sync first' }).click();
  page.once('dialog', (dialog) => dialog.accept());
  await page.getByRole('button', { name: 'Repair' }).click();
  await page.getByRole('button', { name: 'Retry failed changes' }).click();
  await expect(page.locator('#sync-result')).toContainText('Failed operations re-queued.');
  await syncNow(page);
  await expect(page.getByTestId('sync-badge')).toContainText('In step');
  expect(await serviceGet('product', { store_uuid: `eq.${progress.store}`, name: `eq.${progress.product}` })).toHaveLength(1);

  await deactivate(page, till.url, progress.owner.password, ' deactivate ');
  await expect(page.getByText(WIPED)).toBeVisible();
  progress.wiped = true;
  keep();
  await expect(page).toHaveURL(/\/auth\/landing$/);
  await expect(page.getByText(UNLINKED)).toBeVisible();
  await expect(page.getByTestId('signed-in-user')).toHaveCount(0);
  expect(await fits(page)).toBe(true);
  // The till belongs to no store now: its selling screen sends a visitor to the landing page.
  await page.goto(till.url + '/pos/');
  await expect(page).toHaveURL(/\/auth\/landing/);
});

test('the wiped till is enrolled again and fills itself from the cloud', async ({ page }) => {
  test.setTimeout(120000);
  const { deact: till } = state().tills;
  await page.setViewportSize(screen);
  if (!progress.enrolledAgain) {
    await enrol(page, till.url);
    progress.enrolledAgain = true;
    keep();
  }
  await signIn(page, till.url, progress.owner);
  // The product that waited before the wipe came back from the cloud.
  await expect(async () => {
    await page.goto(till.url + '/inventory/?search=' + encodeURIComponent(progress.product));
    await expect(page.getByRole('cell', { name: progress.product })).toBeVisible({ timeout: 1000 });
  }).toPass({ timeout: 60000 });
});

// Enrolled again, the till is the cloud's record of its computer: it sells and syncs with nothing
// left waiting, a change refused once goes at once with "Sync now", and the owner may deactivate it
// straight after (then enrols it once more for the revocation below).
test('the till enrolled again sells and syncs with nothing pending, and Sync now then deactivation go at once', async ({ page }) => {
  test.setTimeout(180000);
  const { deact: till } = state().tills;
  await page.setViewportSize(screen);
  if (!progress.soldAgain) {
    const goods = { name: `Again Yam ${stamp}`, barcode: `AY${stamp}`, price: 300, cost: 100, stock: 5 };
    await seedTill(till, { products: [goods] });
    await signIn(page, till.url, progress.owner);
    await sellInCash(page, till.url, goods, 1, 300);
    await page.goto(till.url + '/sync/dashboard');
    await syncNow(page);
    await expect(page.getByTestId('sync-badge')).toContainText('In step');
    await expect(page.getByTestId('pending-count')).toHaveText('0');
    await expect(page.locator('body')).not.toContainText('uq_device_registry');
    const devices = await serviceGet('device_registry', { store_uuid: `eq.${progress.store}` });
    expect(devices.filter((d) => d.activation_status === 'active')).toHaveLength(1);

    // One refusal of the cloud: the change waits out its pause, and the page says so in its own words.
    await control('POST', '/script', { answers: [{
      status: 200, method: 'POST', path_prefix: '/rest/v1/rpc/sync_bulk_upsert',
      body: { batches: [], errors: [{ table: 'product', error: 'Injected fault' }] },
      match_headers: { 'x-store-uuid': progress.store } }] });
    try {
      await seedTill(till, { products: [{ name: `Paused Yam ${stamp}`, barcode: `PY${stamp}`, price: 200 }] });
      await page.goto(till.url + '/sync/dashboard');
      await syncNow(page);
      await expect(page.locator('#refused-changes')).toContainText('did not take this change at its last try');
      await expect(page.locator('body')).not.toContainText('Injected fault');
      await expect(page.getByTestId('sync-badge')).toContainText('Sync failing');
      await expect(page.getByTestId('last-attempt')).toContainText(/but the cloud did not take [1-9]\d* change/);
    } finally {
      await control('DELETE', `/script?x-store-uuid=${encodeURIComponent(progress.store)}`);
    }
    // "Sync now" sends it without waiting out the pause; the deactivation goes at once.
    await page.goto(till.url + '/sync/dashboard');
    await syncNow(page);
    await expect(page.getByTestId('sync-badge')).toContainText('In step');
    await expect(page.getByTestId('pending-count')).toHaveText('0');
    await deactivate(page, till.url, progress.owner.password, 'DEACTIVATE');
    await expect(page.getByText(WIPED)).toBeVisible();
    progress.soldAgain = true;
    keep();
  }
  if (!progress.enrolledThrice) {
    await enrol(page, till.url);
    progress.enrolledThrice = true;
    keep();
  }
  const devices = await serviceGet('device_registry', { store_uuid: `eq.${progress.store}` });
  expect(devices).toHaveLength(1);
  expect(devices[0].activation_status).toBe('active');
});

test('a till its owner revoked shows the revocation notice alone', async ({ page, browser }) => {
  test.setTimeout(120000);
  const { deact: till, portal_real: portal } = state().tills;
  await page.setViewportSize(screen);
  // The owner revokes it from the portal, in a browser of its own (tills on one host share cookies).
  const portalContext = await browser.newContext();
  const owner = await portalContext.newPage();
  await owner.goto(portal.url + '/auth/login');
  await owner.getByLabel('Username').fill(progress.owner.username);
  await owner.getByLabel('Password').fill(progress.owner.password);
  await owner.getByRole('button', { name: 'Sign in' }).click();
  await owner.getByTestId('portal-nav').getByRole('link', { name: 'Tills' }).click();
  const active = await serviceGet('device_registry', { store_uuid: `eq.${progress.store}`, activation_status: 'eq.active' });
  for (const device of active) {
    const row = owner.getByTestId('device-list').locator('tr', { hasText: device.uuid.slice(0, 8) });
    owner.once('dialog', (dialog) => dialog.accept());
    await row.getByRole('button', { name: 'Revoke' }).click();
    await expect(owner.getByTestId('device-list').locator('tr', { hasText: device.uuid.slice(0, 8) })
      .getByTestId('device-state')).toContainText('revoked');
  }
  await portalContext.close();

  // The till hears of it at its next exchange with the cloud (the sign-in's own sync).
  await page.goto(till.url + '/auth/login');
  await page.getByLabel('Username').fill(progress.owner.username);
  await page.getByLabel('Password').fill(progress.owner.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect.poll(async () => {
    await page.goto(till.url + '/pos/');
    return page.url();
  }, { timeout: 30000 }).toContain('/auth/landing?revoked=1');
  await expect(page.getByText(REVOKED)).toBeVisible();
  await expect(page.getByText(UNLINKED)).toHaveCount(0);
  await expect(page.getByRole('link', { name: /Enrol this till/ })).toBeVisible();
  expect(await fits(page)).toBe(true);
});
