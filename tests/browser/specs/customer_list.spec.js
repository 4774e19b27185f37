// The customer pages of a shop grown to thousands of customers: every customer on the one list, the
// search box finding one by name, phone or e-mail, the row's edit link opening that customer, and the
// segments page and the JSON list holding every one of them too.
const { test, expect } = require('@playwright/test');
const { state } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const manager = { username: `lmgr_${stamp}`, password: 'manager-pass-1' };
const crowd = { name: `Crowd ${stamp}`, phone: `07${Date.now().toString().slice(-6)}`, count: 3000 };
// The customer looked for: no other customer's name, phone or e-mail holds its own.
const sought = {
  name: `${crowd.name} 2468`,
  phone: `${crowd.phone}02468`,
  email: `2468.${crowd.phone}@crowd.test`,
};

// The shop with a big catalogue (10,000 products) is the grown one: its customers are added here.
const till = () => state().tills.search;

test.beforeAll(async () => {
  const r = await fetch(till().url + '/_test/seed', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: { ...manager, role: 'admin' }, customers: crowd }),
  });
  if (!r.ok) throw new Error(`seeding failed: ${r.status} ${await r.text()}`);
});

async function signIn(page) {
  await page.goto(till().url + '/auth/login');
  await page.getByLabel('Username').fill(manager.username);
  await page.getByLabel('Password').fill(manager.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

test('every customer is listed, and the search finds one by name, phone or e-mail', async ({ page }) => {
  await signIn(page);
  await page.goto(till().url + '/customer/');
  const crowdRows = page.locator('#customers tbody tr', { hasText: crowd.name });
  await expect(crowdRows).toHaveCount(crowd.count);

  const search = page.getByLabel('Search customers');
  const shown = page.locator('#customers tbody tr:visible');
  for (const typed of [sought.name, sought.phone, sought.email.toUpperCase()]) {
    await search.fill(typed);
    await expect(shown).toHaveCount(1);
    await expect(shown.first()).toContainText(sought.name);
    await expect(shown.first()).toContainText(sought.phone);
  }
  await search.fill(`${crowd.name} 24`);
  await expect(shown).toHaveCount(111);  // 24, 240–249 and 2400–2499
  await search.fill('');
  await expect(page.locator('#customers tbody tr:visible', { hasText: crowd.name })).toHaveCount(crowd.count);

  await search.fill(sought.phone);
  await shown.first().getByRole('link', { name: 'Edit' }).click();
  await expect(page).toHaveURL(/\/customer\/edit\/[0-9a-f-]{36}$/);
  await expect(page.getByLabel('Name')).toHaveValue(sought.name);
  await expect(page.getByLabel('E-mail')).toHaveValue(sought.email);
});

test('the segments page and the JSON list hold every customer as well', async ({ page }) => {
  await signIn(page);
  await page.goto(till().url + '/customer/analytics/rfm');
  await expect(page.locator('#scored-customers tbody tr', { hasText: crowd.name })).toHaveCount(crowd.count);
  const row = page.locator('#scored-customers tbody tr', { hasText: sought.phone });
  await expect(row).toContainText(sought.name);
  await expect(row.getByTestId('segment')).toHaveText('New');  // never scored

  const answer = await page.request.get(till().url + '/customer/ajax/list');
  expect(answer.ok()).toBeTruthy();
  const body = await answer.json();
  expect(body.success).toBe(true);
  const mine = body.customers.filter((c) => c.name.startsWith(crowd.name + ' '));
  expect(mine).toHaveLength(crowd.count);
  const one = mine.find((c) => c.phone === sought.phone);
  expect(one).toMatchObject({ name: sought.name, email: sought.email, deleted: false, allow_credit: false });
  expect(one.uuid).toMatch(/^[0-9a-f-]{36}$/);
});
