// Browser tests of the till's pages: Debian's chromium, no browser download, one worker (the tests
// share the tills and the cloud stand-in that the global set-up starts).
const { defineConfig } = require('@playwright/test');
const path = require('path');

const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;

module.exports = defineConfig({
  testDir: path.join(__dirname, 'specs'),
  globalSetup: path.join(__dirname, 'global-setup.js'),
  globalTeardown: path.join(__dirname, 'global-teardown.js'),
  workers: 1,
  fullyParallel: false,
  timeout: 30000,
  // One more try for a test that a loaded machine made miss a deadline; a test that fails twice is a fault.
  retries: 1,
  reporter: [['list']],
  outputDir: path.join(process.env.KOV_BUILD_DIR || path.join(__dirname, '..', '..', 'build'), 'browser-results'),
  use: {
    browserName: 'chromium',
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: asRoot ? ['--no-sandbox'] : [],
    },
    trace: 'off',
  },
});
