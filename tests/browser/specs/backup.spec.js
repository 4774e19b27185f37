// An owner downloads a backup, the shop goes on (a product is added), and the backup is restored: after
// signing in again the data is as it was when the backup was made.
const { test, expect } = require('@playwright/test');
const { state, signIn: signInAs } = require('../tills');

const owner = { username: 'stock_owner', password: 'stock-pass-1' };

async function signIn(page, url) {
  await signInAs(page, url, owner);
}

async function productRow(page, url, name) {
  await page.goto(url + '/inventory/adjust-stock-all/');
  await page.getByPlaceholder('Search by name, SKU or barcode').fill(name);
  return page.getByRole('row', { name: new RegExp(name) });
}

test('a downloaded backup, restored later, brings the data back as it was', async ({ page }, testInfo) => {
  test.setTimeout(60000);
  const { backup: till } = state().tills;
  await signIn(page, till.url);

  await page.goto(till.url + '/backup/');
  await expect(page.locator('#latest-backup')).toHaveText('none yet');
  const downloading = page.waitForEvent('download');
  await page.getByRole('link', { name: 'Download a backup' }).click();
  const download = await downloading;
  expect(download.suggestedFilename()).toMatch(/^kovrinda_backup_\d{8}_\d{6}\.db$/);
  const saved = testInfo.outputPath(download.suggestedFilename());
  await download.saveAs(saved);
  await page.goto(till.url + '/backup/');
  await expect(page.locator('#backup-list')).toContainText(download.suggestedFilename());

  // The shop goes on: a product added after the backup.
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ products: [{ name: 'After Backup Beans', barcode: 'ABB001', price: 250 }] }),
  });
  expect(r.ok).toBeTruthy();
  await expect(await productRow(page, till.url, 'After Backup Beans')).toHaveCount(1);

  // Restore the downloaded file.
  await page.goto(till.url + '/backup/');
  await page.locator('#backup-file').setInputFiles(saved);
  page.once('dialog', (dialog) => dialog.accept());
  await page.getByRole('button', { name: 'Restore' }).click();
  await expect(page).toHaveURL(/\/auth\/(login|landing)/);

  await signIn(page, till.url);
  await expect(await productRow(page, till.url, 'Browser Rice')).toHaveCount(1);
  await expect(await productRow(page, till.url, 'After Backup Beans')).toHaveCount(0);
});

test('a file that is not a backup of this till is refused', async ({ page }, testInfo) => {
  const { backup: till } = state().tills;
  await signIn(page, till.url);
  const fake = testInfo.outputPath('not_a_backup.db');
  require('fs').writeFileSync(fake, 'these are not the rows you are looking for');
  await page.goto(till.url + '/backup/');
  await page.locator('#backup-file').setInputFiles(fake);
  page.once('dialog', (dialog) => dialog.accept());
  await page.getByRole('button', { name: 'Restore' }).click();
  await expect(page.getByText('Invalid backup file: file is encrypted or is not a database')).toBeVisible();
  await expect(await productRow(page, till.url, 'Browser Rice')).toHaveCount(1);
});
