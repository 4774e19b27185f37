// The way into the system as a user goes: register an owner on a fresh till, sign in and out, a wrong
// password, and a second till enrolled with a code made in the portal's stand-in.
const { test, expect } = require('@playwright/test');
const { state, serviceRpc, serviceGet } = require('../tills');

test.describe.configure({ mode: 'serial' });

const stamp = Date.now().toString(36);
const owner = { name: 'Ada Lovelace', username: `ada_${stamp}`, password: 'correct-horse-1', shop: `Ada's Corner ${stamp}` };

test('a new owner registers a store on a fresh till', async ({ page }) => {
  const { first } = state().tills;
  await page.goto(first.url + '/');
  await expect(page.getByText('This till is not linked to a store yet.')).toBeVisible();
  // Its sign-in is the till's own, not the owner portal's.
  await expect(page.getByRole('link', { name: /Sign in/ })).toContainText('Sign in to this till');
  await page.getByRole('link', { name: /Register a new store/ }).click();
  await page.getByLabel('Full name').fill(owner.name);
  await page.getByLabel('Username').fill(owner.username);
  await page.getByLabel('Password', { exact: true }).fill(owner.password);
  await page.getByLabel('Password again').fill('something-else');
  await page.getByLabel('Business name').fill(owner.shop);
  await page.getByRole('button', { name: 'Create my store' }).click();
  await expect(page.getByText('Passwords do not match')).toBeVisible();
  await expect(page.getByLabel('Username')).toHaveValue(owner.username);
  await expect(page.getByLabel('Password', { exact: true })).toHaveValue('');

  await page.getByLabel('Password', { exact: true }).fill(owner.password);
  await page.getByLabel('Password again').fill(owner.password);
  await page.getByRole('button', { name: 'Create my store' }).click();
  await expect(page.getByText(`Welcome, ${owner.name}! ${owner.shop} is ready.`)).toBeVisible();
  await expect(page.getByTestId('signed-in-user')).toContainText(owner.username);
  const [cloudOwner] = await serviceGet('user', { username: `eq.${owner.username}` });
  expect(cloudOwner.role).toBe('owner');
  const stores = await serviceGet('store', { uuid: `eq.${cloudOwner.store_uuid}` });
  expect(stores.map((s) => s.name)).toEqual([owner.shop]);
});

test('the owner signs out and in again; a wrong password is refused', async ({ page }) => {
  const { first } = state().tills;
  await page.goto(first.url + '/auth/login');
  await page.getByLabel('Username').fill(owner.username);
  await page.getByLabel('Password').fill('not-the-password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByText('Invalid username or password.')).toBeVisible();

  await page.getByLabel('Username').fill(`  ${owner.username} `);
  await page.getByLabel('Password').fill(owner.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByTestId('signed-in-user')).toContainText(owner.username);
  await page.getByRole('link', { name: 'Sign out' }).click();
  await expect(page.getByText('Logged out.')).toBeVisible();
  await expect(page.getByTestId('signed-in-user')).toHaveCount(0);
});

// A store's second till is enrolled by someone who cannot sign in there yet; it fills itself on the
// loading page as the first till does, at both till screen sizes (one fresh till for each).
for (const [tillName, size] of [['second', { width: 1366, height: 768 }], ['third', { width: 1024, height: 768 }]]) {
  test(`a second till is enrolled with a code from the portal, loads the store and its owner signs in there (${size.width}×${size.height})`, async ({ page }) => {
    test.setTimeout(90000);
    const till = state().tills[tillName];
    await page.setViewportSize(size);
    const [cloudOwner] = await serviceGet('user', { username: `eq.${owner.username}` });
    const [store] = await serviceGet('store', { uuid: `eq.${cloudOwner.store_uuid}` });
    const [branch] = await serviceGet('branch', { store_uuid: `eq.${store.uuid}` });
    const code = `K${stamp.slice(-3).toUpperCase()}-${Math.floor(Math.random() * 9000 + 1000)}`;
    await serviceRpc('create_activation_code', { p_store_uuid: store.uuid, p_branch_uuid: branch.uuid, p_code: code });
    const fits = async () => page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth);

    await page.goto(till.url + '/');
    expect(await fits()).toBe(true);
    await page.getByRole('link', { name: /Enrol this till/ }).click();
    expect(await fits()).toBe(true);
    await page.getByLabel('Enrolment code').fill('wrong-code');
    await page.getByRole('button', { name: 'Enrol' }).click();
    await expect(page.getByText('Invalid, expired, or already-used activation code.')).toBeVisible();

    await page.getByLabel('Enrolment code').fill(code.toLowerCase());
    await page.getByRole('button', { name: 'Enrol' }).click();
    // The loading page, not the sign-in page of an empty till.
    await expect(page.getByText(`Device activated for ${branch.name} — ${owner.shop}. Pulling store data…`)).toBeVisible();
    await expect(page).toHaveURL(/\/auth\/initial_sync\?store_uuid=/);
    await expect(page.getByRole('heading', { name: owner.shop })).toBeVisible();
    expect(await fits()).toBe(true);
    const next = page.getByRole('link', { name: 'Continue to sign-in' });
    const signInHeading = page.getByRole('heading', { name: 'Sign in' });
    await expect(next.or(signInHeading)).toBeVisible({ timeout: 60000 });
    if (await next.isVisible()) await next.click();
    await expect(signInHeading).toBeVisible();
    await expect(page.getByText(owner.shop, { exact: true })).toBeVisible();
    expect(await fits()).toBe(true);

    // The owner is known only to the cloud here: the sign-in finds and copies them.
    await page.getByLabel('Username').fill(owner.username);
    await page.getByLabel('Password').fill(owner.password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await expect(page.getByTestId('signed-in-user')).toContainText(owner.username);
  });
}
