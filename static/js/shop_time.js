// Times as people read them on the shop's clock, the way the pages' timestamp_to_local filter shows them:
// "27 Dec 2026 07:48". An instant with a zone is moved to UTC plus the till's offset (the page's
// data-shop-offset, in seconds); a time without zone, and a wall-clock column (wallClock true: a sale's
// date), is shown with its fields as written. A text it cannot read comes back as it is.
(function () {
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const pattern = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,]\d+)?)?)?\s*(Z|[+-]\d{2}:?\d{2})?$/;
  const two = (n) => String(n).padStart(2, '0');

  function offsetSeconds() {
    const value = Number(document.body && document.body.dataset.shopOffset);
    return Number.isFinite(value) ? value : 3600;
  }

  window.shopTime = function (value, wallClock) {
    if (value === null || value === undefined || String(value).trim() === '') return '—';
    const text = String(value).trim();
    const m = pattern.exec(text);
    if (!m) return String(value);
    const [, y, mo, d, h, mi, s, zone] = m;
    if (h === undefined) return `${Number(d)} ${months[Number(mo) - 1]} ${y}`;
    let ms = Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s || 0));
    if (zone && !wallClock) {
      let zoneMinutes = 0;
      if (zone !== 'Z') {
        const digits = zone.replace(':', '');
        zoneMinutes = (zone[0] === '-' ? -1 : 1) * (Number(digits.slice(1, 3)) * 60 + Number(digits.slice(3, 5)));
      }
      ms += (offsetSeconds() - zoneMinutes * 60) * 1000;
    }
    const t = new Date(ms);
    return `${t.getUTCDate()} ${months[t.getUTCMonth()]} ${t.getUTCFullYear()} ${two(t.getUTCHours())}:${two(t.getUTCMinutes())}`;
  };
})();
