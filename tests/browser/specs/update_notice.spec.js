// When the update check has found a newer release, owners and admins see a quiet notice of it on their
// pages (its version and a link to its release notes); cashiers never do, and nobody does while the till
// runs the latest version. The till's test page runs the check against a feed that gives the answer.
const { test, expect } = require('@playwright/test');
const { state, seedTill, signIn, syncNow } = require('../tills');
const { tillScreens, expectBannerFits } = require('../fit');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const owner = { username: 'stock_owner', password: 'stock-pass-1' };
const admin = { username: `notice_admin_${stamp}`, password: 'notice-pass-1', role: 'admin' };
const cashier = { username: `notice_cashier_${stamp}`, password: 'notice-pass-1', role: 'cashier' };
const notes = 'https://github.com/kovrinda/kovrinda/releases/tag/v99.2.0';

async function feed(release) {
  const { stock: till } = state().tills;
  const r = await fetch(till.url + '/_test/update_feed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ release }),
  });
  if (!r.ok) throw new Error(`the update check failed: ${r.status} ${await r.text()}`);
  return r.json();
}

const newer = { tag_name: 'v99.2.0', published_at: '2031-06-01T08:00:00Z', html_url: notes, assets: [] };

test.beforeAll(async () => {
  const { stock: till } = state().tills;
  await seedTill(till, { user: admin });
  await seedTill(till, { user: cashier });
});

// The till's other specs see the till as it starts: no release known.
test.afterAll(async () => { await feed(null); });

test('a newer release is shown to owners and admins, with its notes, and fits a till screen', async ({ page }) => {
  const { stock: till } = state().tills;
  expect((await feed(newer)).update_state.update_available).toBe(true);
  // This till works offline: once a sync has failed its top bar says so beside the notice, the widest
  // the bar gets.
  await signIn(page, till.url, owner);
  await page.goto(till.url + '/sync/dashboard');
  await syncNow(page);
  for (const [user, home] of [[owner, '/owner/'], [admin, '/dashboard/']]) {
    await signIn(page, till.url, user);
    await page.goto(till.url + home);
    const notice = page.getByTestId('update-notice');
    await expect(notice).toContainText('Kovrinda v99.2.0 is available (released 2031-06-01).');
    await expect(notice.getByRole('link', { name: 'Release notes' })).toHaveAttribute('href', notes);
    for (const size of tillScreens) {
      await page.setViewportSize(size);
      await expectBannerFits(page, notice, size, [['the menu', page.locator('nav.navbar')],
        ['"Sign out"', page.getByRole('link', { name: 'Sign out' })]]);
    }
  }
  await signIn(page, till.url, cashier);
  for (const path of ['/pos/', '/dashboard/']) {
    await page.goto(till.url + path);
    await expect(page.getByTestId('signed-in-user')).toBeVisible();
    await expect(page.getByTestId('update-notice')).toHaveCount(0);
  }
});

test('nothing is shown while the till runs the latest version', async ({ page }) => {
  const { stock: till } = state().tills;
  const { running } = await feed(null);
  const current = await feed({ ...newer, tag_name: running });
  expect(current.update_state).toMatchObject({ update_available: false, latest: { version: running } });
  await signIn(page, till.url, owner);
  await page.goto(till.url + '/owner/');
  await expect(page.getByTestId('owner-figures')).toBeVisible();
  await expect(page.getByTestId('update-notice')).toHaveCount(0);
});
