// A till whose computer's clock runs 10 minutes ahead (the real till program started under faketime):
// once it has compared its clock with the cloud's, every page says so, by how much, what it means for
// the sales and what to do, signed in or not, in a notice that fits the till's screens.
const { test, expect } = require('@playwright/test');
const fs = require('fs');
const path = require('path');
const { runDir, state, registerAndEnrol, signIn } = require('../tills');
const { tillScreens, expectBannerFits } = require('../fit');

test.describe.configure({ mode: 'serial' });

// A retry runs in a fresh worker against the same till, which can be enrolled only once.
const saved = path.join(runDir(), 'clock-owner.json');
const stamp = Date.now().toString(36);
let owner = { name: 'Kemi Clock', username: `kemi_${stamp}`, password: 'ten-minutes-1', shop: `Kemi Stores ${stamp}` };
let store;
if (fs.existsSync(saved)) ({ owner, store } = JSON.parse(fs.readFileSync(saved, 'utf8')));

test('a till whose clock runs ahead says so on every page', async ({ page }) => {
  test.setTimeout(120000);
  const { clock: till } = state().tills;
  if (!store) {
    const code = `C${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
    store = await registerAndEnrol(page, till.url, owner, code);
    fs.writeFileSync(saved, JSON.stringify({ owner, store }));
  }
  const notice = page.getByTestId('clock-notice');
  // The till checks its clock at its next sync (every two seconds here).
  await expect(async () => {
    await page.goto(till.url + '/pos/');
    await expect(notice).toContainText("This till's clock is 10 minutes ahead of the cloud's clock.", { timeout: 1000 });
  }).toPass({ timeout: 60000 });
  await expect(notice).toContainText('kept on this till and wait to be sent');
  await expect(notice).toContainText("Correct this computer's date, time and time zone");
  await expect(page.getByTestId('sync-badge')).toContainText('Clock blocked');

  // A cashier at the sign-in page is told too.
  await page.goto(till.url + '/auth/logout?force=1');
  await page.goto(till.url + '/auth/login');
  await expect(notice).toContainText('10 minutes ahead');
});

// On either till screen the notice fits the width and leaves the page's heading and the menu clear,
// signed in and at the sign-in page.
for (const size of tillScreens) {
  test(`the clock notice fits a ${size.width}×${size.height} screen and covers neither heading nor menu`, async ({ page }) => {
    const { clock: till } = state().tills;
    await page.setViewportSize(size);
    await signIn(page, till.url, owner);
    const notice = page.getByTestId('clock-notice');
    await page.goto(till.url + '/customer/');
    await expect(notice).toContainText("This till's clock is 10 minutes ahead of the cloud's clock.");
    await expectBannerFits(page, notice, size, [
      ['the main heading', page.getByRole('heading', { name: 'Customers', level: 1 })],
      ['the menu', page.locator('#main-menu')],
      ['"Sign out"', page.getByRole('link', { name: 'Sign out' })],
    ]);

    await page.goto(till.url + '/auth/logout?force=1');
    await page.goto(till.url + '/auth/login');
    await expect(notice).toContainText('10 minutes ahead');
    await expectBannerFits(page, notice, size, [
      ['the main heading', page.getByRole('heading', { name: 'Sign in', level: 1 })],
      ['the top bar', page.locator('nav.navbar')],
      ['the sign-in form', page.getByRole('button', { name: 'Sign in' })],
    ]);
  });
}
