// The owner dashboard tells the shop how to open the till from a phone or another computer: the till's
// address with the port the page was served on, and a QR code that a phone's camera reads as that same
// address. On a computer with no shop network the page says so.
const { test, expect } = require('@playwright/test');
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { state, signIn } = require('../tills');

const owner = { username: 'stock_owner', password: 'stock-pass-1' };

test('the owner dashboard shows the till\'s address and a QR code that opens it', async ({ page }) => {
  const { stock: till } = state().tills;
  await page.setViewportSize({ width: 1024, height: 768 });
  await signIn(page, till.url, owner);
  await page.goto(till.url + '/owner/');

  // The address the till gives for itself, as its own network page answers it.
  const info = await (await page.request.get(till.url + '/api/network/info')).json();
  const address = `http://${info.ip}:${new URL(till.url).port}`;
  const card = page.getByTestId('till-address');
  await expect(card.getByTestId('till-url')).toHaveText(address);
  const noNetwork = card.getByText('No shop network was found');
  if (/^127\./.test(info.ip)) await expect(noNetwork).toBeVisible();
  else await expect(noNetwork).toHaveCount(0);

  const code = card.getByRole('img', { name: `QR code that opens ${address}` });
  await expect(code).toBeVisible();
  await expect.poll(() => code.evaluate((img) => img.complete && img.naturalWidth > 0)).toBe(true);
  const image = await page.request.get(await code.evaluate((img) => img.src));
  expect(image.status()).toBe(200);
  expect(image.headers()['content-type']).toBe('image/png');
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'till-qr-')), 'code.png');
  try {
    fs.writeFileSync(file, await image.body());
    const scanned = execFileSync('zbarimg', ['--quiet', '--raw', file], { encoding: 'utf8' }).trim();
    expect(scanned).toBe(address);
  } finally {
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }

  const scroll = await page.evaluate(() => ({ width: document.scrollingElement.scrollWidth, inner: window.innerWidth }));
  expect(scroll.width, 'the page scrolls sideways').toBeLessThanOrEqual(scroll.inner);
});
