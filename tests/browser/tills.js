// Where the global set-up left the tills and the cloud stand-in, for the specs.
const fs = require('fs');
const path = require('path');

function runDir() {
  return path.join(process.env.KOV_BUILD_DIR || path.join(__dirname, '..', '..', 'build'), 'browser-run');
}

function state() {
  return JSON.parse(fs.readFileSync(path.join(runDir(), 'state.json'), 'utf8'));
}

// Calls a server function of the stand-in with its service key (the portal's side, e.g. codes).
async function serviceRpc(name, args) {
  const { cloud } = state();
  const r = await fetch(`${cloud.url}/rest/v1/rpc/${name}`, {
    method: 'POST',
    headers: { apikey: cloud.serviceKey, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  if (!r.ok) throw new Error(`${name}: ${r.status} ${await r.text()}`);
  return r.json();
}

// Calls a server function of the stand-in as a till of `store` whose device key is `deviceKey`.
async function deviceRpc(name, args, store, deviceKey) {
  const { cloud } = state();
  const r = await fetch(`${cloud.url}/rest/v1/rpc/${name}`, {
    method: 'POST',
    headers: { apikey: cloud.anonKey, 'x-store-uuid': store, 'x-device-key': deviceKey, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  if (!r.ok) throw new Error(`${name}: ${r.status} ${await r.text()}`);
  return r.json();
}

async function serviceGet(table, query) {
  const { cloud } = state();
  const r = await fetch(`${cloud.url}/rest/v1/${table}?${new URLSearchParams(query)}`, {
    headers: { apikey: cloud.serviceKey },
  });
  if (!r.ok) throw new Error(`${table}: ${r.status} ${await r.text()}`);
  return r.json();
}

// The stand-in's test controls (scripted answers, clock), with its service key.
async function control(method, route, body) {
  const { cloud } = state();
  const r = await fetch(`${cloud.control}${route}`, {
    method,
    headers: { apikey: cloud.serviceKey, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${route}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Adds users and products to a till through its test-only seeding route.
async function seedTill(till, body) {
  const r = await fetch(till.url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
  return r.json();
}

// Signs the user in on the till, after signing out whoever was signed in.
async function signIn(page, url, user) {
  const { expect } = require('@playwright/test');
  await page.goto(url + '/auth/logout?force=1');
  await page.goto(url + '/auth/login');
  await page.getByLabel('Username').fill(user.username);
  await page.getByLabel('Password').fill(user.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByTestId('signed-in-user')).toContainText(user.username);
}

// Registers a new owner and their store through the registration page (of a fresh till or the portal).
async function registerOwner(page, url, owner) {
  const { expect } = require('@playwright/test');
  await page.goto(url + '/auth/register');
  await page.getByLabel('Full name').fill(owner.name);
  await page.getByLabel('Username').fill(owner.username);
  await page.getByLabel('Password', { exact: true }).fill(owner.password);
  await page.getByLabel('Password again').fill(owner.password);
  await page.getByLabel('Business name').fill(owner.shop);
  await page.getByRole('button', { name: 'Create my store' }).click();
  await expect(page.getByText(`Welcome, ${owner.name}! ${owner.shop} is ready.`)).toBeVisible();
}

// Registers the owner's new store on a fresh till, then enrols the till with a code made in the portal's
// stand-in, as an owner does it from the pages. Answers the store's uuid.
async function registerAndEnrol(page, url, owner, code) {
  const { expect } = require('@playwright/test');
  await registerOwner(page, url, owner);

  const [cloudOwner] = await serviceGet('user', { username: `eq.${owner.username}` });
  const [branch] = await serviceGet('branch', { store_uuid: `eq.${cloudOwner.store_uuid}` });
  await serviceRpc('create_activation_code', { p_store_uuid: cloudOwner.store_uuid, p_branch_uuid: branch.uuid, p_code: code });
  await page.goto(url + '/auth/activate');
  await page.getByLabel('Enrolment code').fill(code);
  await page.getByRole('button', { name: 'Enrol' }).click();
  await expect(page.getByText(`Device activated for ${branch.name} — ${owner.shop}.`)).toBeVisible();
  return cloudOwner.store_uuid;
}

// Sells `quantity` of a product from the till page: scanned, its quantity typed, the total (a number)
// paid in cash, checked out; ends on the receipt.
async function sellInCash(page, url, product, quantity, total) {
  const { expect } = require('@playwright/test');
  await page.goto(url + '/pos/');
  const search = page.getByLabel('Scan a barcode or search by name or SKU');
  await search.fill(product.barcode);
  await search.press('Enter');
  await expect(page.getByRole('cell', { name: product.name, exact: true })).toBeVisible();
  const field = page.getByLabel(`Quantity of ${product.name}`);
  await field.fill(String(quantity));
  await field.press('Tab');
  await expect(page.getByTestId('cart-total')).toHaveText(`₦${total.toFixed(2)}`);
  await page.getByLabel('Amount paid').fill(String(total));
  await page.getByRole('button', { name: 'Check out' }).click();
  await expect(page).toHaveURL(/\/pos\/print_receipt\//);
}

// Presses "Sync now" on the sync page and waits for its answer.
async function syncNow(page) {
  const { expect } = require('@playwright/test');
  await page.getByRole('button', { name: 'Sync now' }).click();
  await expect(page.locator('#sync-result .alert')).not.toHaveText('Working…', { timeout: 60000 });
  await expect(page.locator('#sync-result .alert')).toBeVisible();
}

module.exports = {
  runDir,
  state,
  seedTill,
  serviceRpc,
  deviceRpc,
  serviceGet,
  control,
  signIn,
  registerOwner,
  registerAndEnrol,
  sellInCash,
  syncNow,
};
