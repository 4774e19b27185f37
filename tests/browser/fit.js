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
  // A chart's canvas follows a new window width a frame or more later (on a busy machine, later still):
  // the page is judged once it has had the time to lay itself out again.
  const overflow = () => page.evaluate(() => document.scrollingElement.scrollWidth - window.innerWidth);
  let settled = true;
  await expect.poll(overflow, { timeout: 5000 }).toBeLessThanOrEqual(0).catch(() => { settled = false; });
  if (!settled) {
    const cut = await cutAtRight(page);
    expect(await overflow(), `the page scrolls sideways: ${cut.join('; ') || 'nothing shown lies past the screen'}`)
      .toBeLessThanOrEqual(0);
  }
  for (const [what, target] of clear) {
    await expect(target, what).toBeVisible();
    await expect(target, what).toBeInViewport();
    const t = await target.boundingBox();
    expect(overlaps(b, t), `the banner lies over ${what}`).toBe(false);
    expect(await uncovered(target), `something lies over ${what}`).toBe(true);
  }
}

// What the open page shows cut at the right, as sentences naming each element (empty when nothing is):
// an element whose right edge lies past the screen or past the visible box of the box that clips or
// scrolls it (a table that must be scrolled sideways to reach its last column counts: a till screen
// shows every column), a control or a one-line box whose text is wider than the box (a date box that
// shows "12/30/202"), and a drop-down whose chosen option does not fit it. Hidden elements, elements
// hidden for screen readers only and closed menus are not looked at. `within` (a CSS selector, optional)
// narrows the look to what lies inside the elements it matches, e.g. a list's rows.
async function cutAtRight(page, within = null) {
  return page.evaluate((within) => {
    const found = [];
    const seen = new Set();
    const slack = 1;
    const canvas = document.createElement('canvas').getContext('2d');
    const textWidth = (text, style) => {
      canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      return canvas.measureText(text).width;
    };
    const px = (v) => parseFloat(v) || 0;
    const describe = (el) => {
      const text = (el.innerText || el.value || el.getAttribute('aria-label') || el.getAttribute('placeholder') || '')
        .trim().replace(/\s+/g, ' ').slice(0, 40);
      const id = el.id ? `#${el.id}` : '';
      return `${el.tagName.toLowerCase()}${id}${text ? ` "${text}"` : ''}`;
    };
    const say = (el, what) => {
      if (seen.has(el)) return;
      seen.add(el);
      found.push(`${describe(el)} ${what}`);
    };
    const shown = (el, style) => {
      if (style.visibility === 'hidden' || style.display === 'none' || px(style.opacity) === 0 && style.opacity !== '') return false;
      const r = el.getBoundingClientRect();
      if (r.width < 2 || r.height < 2) return false;
      // Screen-reader-only text is clipped to a pixel on purpose.
      if (el.closest('.visually-hidden, .visually-hidden-focusable, .sr-only')) return false;
      // Closed menus and modals, and what sits in a closed <details>.
      if (el.closest('.dropdown-menu:not(.show), .modal:not(.show), .offcanvas:not(.show), .collapse:not(.show)')) return false;
      return el.checkVisibility ? el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) : true;
    };
    // The nearest box that clips its content sideways (its overflow-x is not visible), or null.
    const clipperOf = (el) => {
      for (let a = el.parentElement; a && a !== document.body && a !== document.documentElement; a = a.parentElement) {
        const o = getComputedStyle(a).overflowX;
        if (o !== 'visible') return a;
      }
      return null;
    };
    const inner = window.innerWidth;
    for (const el of document.body.querySelectorAll('*')) {
      if (['SCRIPT', 'STYLE', 'TEMPLATE', 'NOSCRIPT', 'OPTION', 'OPTGROUP', 'BR', 'CANVAS'].includes(el.tagName)) continue;
      if (within && !el.closest(within)) continue;
      const style = getComputedStyle(el);
      if (!shown(el, style)) continue;
      const r = el.getBoundingClientRect();
      if (r.right > inner + slack && r.left < inner) {
        say(el, `ends at ${Math.round(r.right)} px, past the screen's ${inner} px`);
        continue;
      }
      const clipper = clipperOf(el);
      if (clipper) {
        const c = clipper.getBoundingClientRect();
        const visibleRight = c.left + clipper.clientLeft + clipper.clientWidth;
        if (r.right > visibleRight + slack && r.left < visibleRight) {
          const scrolls = ['auto', 'scroll'].includes(getComputedStyle(clipper).overflowX);
          say(el, `ends at ${Math.round(r.right)} px, past the ${scrolls ? 'scrolling' : 'clipping'} box it is in (${Math.round(visibleRight)} px)`);
          continue;
        }
      }
      const tag = el.tagName;
      if (tag === 'SELECT') {
        const option = el.options[el.selectedIndex];
        if (!option) continue;
        const need = textWidth(option.text, style) + px(style.paddingLeft) + px(style.paddingRight);
        if (need > el.clientWidth + slack) say(el, `shows "${option.text}" in ${el.clientWidth} px where it needs ${Math.round(need)} px`);
        continue;
      }
      if (tag === 'INPUT') {
        const type = el.type;
        if (['checkbox', 'radio', 'hidden', 'range', 'color', 'file', 'image'].includes(type)) continue;
        let text = el.value || el.placeholder || '';
        let extra = 0;
        // A date box draws its own fields (the shown date's pattern) and a calendar button.
        if (['date', 'datetime-local', 'month', 'time', 'week'].includes(type)) {
          const sample = { date: '12/30/2026', 'datetime-local': '12/30/2026, 12:30 PM', month: 'December 2026',
            time: '12:30 PM', week: 'Week 52, 2026' }[type];
          text = sample;
          extra = 24;
        }
        if (!text || type === 'password') continue;
        const need = textWidth(text, style) + px(style.paddingLeft) + px(style.paddingRight) + extra;
        // A typed value longer than its box scrolls in it as it is typed; only a box too narrow for what
        // it shows at rest (a date, a placeholder) is cut.
        if (el.value && !['date', 'datetime-local', 'month', 'time', 'week'].includes(type)) continue;
        if (need > el.clientWidth + slack) say(el, `shows "${text}" in ${el.clientWidth} px where it needs ${Math.round(need)} px`);
        continue;
      }
      // A box that clips its own text: the text is wider than the box.
      const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (ownText && style.overflowX !== 'visible' && el.scrollWidth > el.clientWidth)
        say(el, `cuts its text (${el.scrollWidth} px of text in ${el.clientWidth} px)`);
      else if (ownText && style.whiteSpace === 'nowrap' && el.scrollWidth > el.clientWidth + slack && el.clientWidth > 0
               && style.display !== 'inline')
        say(el, `lets its text run out of it (${el.scrollWidth} px of text in ${el.clientWidth} px)`);
    }
    return found;
  }, within);
}

// The till's own pages its menu links to for the user signed in on the open page, once each. The owner
// portal asks the cloud for every figure and has a menu of its own: its pages are checked as its owner
// opens them.
async function menuPages(page, url) {
  const origin = new URL(url).origin;
  const hrefs = await page.locator('nav a.nav-link[href], nav a.dropdown-item[href]')
    .evaluateAll((links) => links.map((a) => a.href));
  return [...new Set(hrefs)].filter((h) => h.startsWith(origin) && !h.endsWith('#')
    && !new URL(h).pathname.startsWith('/portal'));
}

module.exports = { tillScreens, expectBannerFits, cutAtRight, menuPages };
