// What a banner across the top of a page must leave a till screen: it shows, it fits the screen's width
// (the page does not scroll sideways), and it lies over none of the things a person needs on every page:
// the page's main heading, the menu, "Sign out".
const { expect } = require('@playwright/test');

// The till screens pages are made for.
const tillScreens = [{ width: 1366, height: 768 }, { width: 1024, height: 768 }];

function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Whether what the browser shows at the element's centre is the element (or inside it): nothing lies on it.
async function uncovered(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return top !== null && (top === el || el.contains(top));
  });
}

// `clear` names what the banner must leave in view and uncovered: [['the main heading', locator], ...].
async function expectBannerFits(page, banner, size, clear) {
  await expect(banner).toBeVisible();
  const b = await banner.boundingBox();
  expect(b.x, 'the banner starts off the screen').toBeGreaterThanOrEqual(0);
  expect(b.x + b.width, 'the banner ends off the screen').toBeLessThanOrEqual(size.width);
  const scroll = await page.evaluate(() => ({ width: document.scrollingElement.scrollWidth, inner: window.innerWidth }));
  expect(scroll.width, 'the page scrolls sideways').toBeLessThanOrEqual(scroll.inner);
  for (const [what, target] of clear) {
    await expect(target, what).toBeVisible();
    await expect(target, what).toBeInViewport();
    const t = await target.boundingBox();
    expect(overlaps(b, t), `the banner lies over ${what}`).toBe(false);
    expect(await uncovered(target), `something lies over ${what}`).toBe(true);
  }
}

module.exports = { tillScreens, expectBannerFits };
