// A till whose database was copied in from another till: the key file beside it is this till's own and
// opens none of it. Every page, sign-in included, says that the database key does not open the file and
// what to do, not that the file is damaged; a JSON request gets the same sentence; static files serve.
const { test, expect } = require('@playwright/test');
const { state } = require('../tills');

const KEY_MESSAGE = 'The database key on this till does not open its database file. Put back the key file that '
  + 'belongs to this database, or move the database aside and enrol the till again; until then nothing is '
  + 'read from or written to either file.';

test('a database the key file does not open is answered with the key page on every page', async ({ page, request }) => {
  const { url } = state().tills.foreign;
  for (const path of ['/auth/login', '/pos/', '/sales/']) {
    const answer = await page.goto(url + path);
    expect(answer.status()).toBe(503);
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('Database key does not open the database');
    await expect(page.getByRole('alert')).toContainText(KEY_MESSAGE);
    await expect(page.getByRole('heading', { name: '1. Put back the key file that belongs to this database' })).toBeVisible();
    await expect(page.getByRole('heading', { name: '2. Move the database aside and enrol the till again' })).toBeVisible();
    await expect(page.getByText('Database damaged')).toHaveCount(0);
  }
  // The page keeps its styles: the static files are still served.
  const css = await request.get(url + '/static/vendor/bootstrap/css/bootstrap.min.css');
  expect(css.status()).toBe(200);

  const asked = await request.get(url + '/sales/', { headers: { Accept: 'application/json' } });
  expect(asked.status()).toBe(503);
  expect(await asked.json()).toEqual({ error: KEY_MESSAGE });
});
