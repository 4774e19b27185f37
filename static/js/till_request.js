// How the selling screen's scripts ask the till: one request, its answer read as JSON, and a deadline.
// A till that accepts a request and never answers would otherwise keep a button disabled for ever; the
// deadline is longer than the database's 60-second wait for a busy write, so a till that is only slow
// still answers in time.
window.tillRequest = (function () {
  'use strict';
  const DEADLINE_MS = 75000;
  const UNREACHABLE = 'The till did not answer. The cart is kept: check the connection and try again.';
  const unreachable = () => ({success: false, unreachable: true, message: UNREACHABLE});

  // Answers the till's JSON, or a refusal: marked `unreachable` when no answer came at all (the till is
  // stopped, the network is down, the deadline passed), else what `unreadable(status)` says of an answer
  // that is not JSON. The timer is the page's own, so the deadline also covers a body that never ends.
  async function ask(url, options, unreadable) {
    const stop = new AbortController();
    const timer = setTimeout(() => stop.abort(), DEADLINE_MS);
    try {
      let r;
      try {
        r = await fetch(url, Object.assign({credentials: 'same-origin'}, options, {signal: stop.signal}));
      } catch (e) {
        return unreachable();
      }
      try {
        return await r.json();
      } catch (e) {
        if (stop.signal.aborted) return unreachable();
        return unreadable ? unreadable(r.status)
                          : {success: false, message: 'The till answered with an error (' + r.status + ').'};
      }
    } finally {
      clearTimeout(timer);
    }
  }

  return {ask};
})();
