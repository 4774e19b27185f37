// An owner whose internet is down opens the store settings on the till: the till's own receipt
// settings shown read-only with a plain sentence about the cloud, and the deactivation form, which
// still answers (refusing a wrong word, and refusing to wipe changes the cloud has not received).
const { test, expect } = require('@playwright/test');
const { state, signIn } = require('../tills');

const owner = { username: 'stock_owner', password: 'stock-pass-1' };
// A portal page of an offline till gives up on the cloud at its first refused connection and answers
// from the till at once. The bound is a loaded machine's margin, well below the tens of seconds a page
// took when each of its cloud reads waited out every attempt.
const pageTime = 15000;

async function deactivate(page, password, word) {
  const form = page.getByTestId('deactivate-form');
  await form.getByLabel('Your password').fill(password);
  await form.getByLabel('Type DEACTIVATE to confirm').fill(word);
  page.once('dialog', (dialog) => dialog.accept());
  await form.getByRole('button', { name: 'Deactivate this till' }).click();
}

async function expectOfflineSettings(page) {
  await expect(page).toHaveURL(/\/portal\/settings$/, { timeout: pageTime });
  const notice = page.getByTestId('cloud-unavailable');
  await expect(notice).toContainText('The cloud cannot be reached', { timeout: pageTime });
  await expect(notice).toContainText('Receipt settings can be saved once the cloud answers');
  await expect(page.getByLabel('Business name on receipts')).toHaveValue('Offline Corner Shop');
  await expect(page.getByLabel('Business name on receipts')).toBeDisabled();
  await expect(page.getByLabel('Receipt footer')).toHaveValue('Thank you for shopping');
  await expect(page.getByRole('button', { name: 'Save settings' })).toHaveCount(0);
  await expect(page.getByText('This store has no receipt settings yet')).toHaveCount(0);
  await expect(page.getByTestId('deactivate-form')).toBeVisible();
}

test('with the cloud unreachable the settings page shows the till\'s own settings and keeps deactivation', async ({ page }) => {
  test.setTimeout(6 * pageTime);
  page.setDefaultNavigationTimeout(pageTime);
  const { offline: till } = state().tills;
  await signIn(page, till.url, owner);
  const answer = await page.goto(till.url + '/portal/settings');
  expect(answer.status()).toBe(200);
  await expectOfflineSettings(page);

  await deactivate(page, owner.password, 'DEACTIVATED');
  await expect(page.getByText('Please type "DEACTIVATE" to confirm.')).toBeVisible({ timeout: pageTime });
  await expectOfflineSettings(page);

  // What the till wrote since its enrolment has not reached the cloud: nothing is wiped.
  await deactivate(page, owner.password, 'DEACTIVATE');
  await expect(page.getByText(/Deactivation cancelled: \d+ changes have not been synchronised yet\. Sync first\./))
    .toBeVisible({ timeout: pageTime });
  await expectOfflineSettings(page);
  await expect(page.getByTestId('signed-in-user')).toContainText(owner.username);

  // Another page that needs the cloud says so too.
  const branches = await page.goto(till.url + '/portal/branches');
  expect(branches.status()).toBe(503);
  await expect(page.getByTestId('cloud-unavailable'))
    .toContainText('The cloud cannot be reached, so this page cannot be shown now.');
});
