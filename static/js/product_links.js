// The products of a category or a supplier, on their pages: the linked products beside the products
// with none, each put in or taken out with one click. The panel's data attributes name the JSON
// endpoint that links (a form-encoded POST of the owner's uuid, `product_uuid` and `action`), the
// members of the list answer and the words of the page; each row's button carries its list's address
// and its name. Names reach these lists from every writer of the store, so they are set as text only.
(function () {
  const panel = document.getElementById('product-links');
  if (!panel) return;
  const cfg = panel.dataset;
  const title = panel.querySelector('[data-links-title]');
  const note = panel.querySelector('[data-links-note]');
  const linkedBody = panel.querySelector('[data-links-in] tbody');
  const freeList = panel.querySelector('[data-links-out]');
  const filter = panel.querySelector('[data-links-filter]');
  const money = (n) => '₦' + Number(n || 0).toLocaleString('en-US', {minimumFractionDigits: 2, maximumFractionDigits: 2});
  const quantity = (q) => Number(q || 0).toLocaleString('en-US', {maximumFractionDigits: 3});
  let current = null;  // {uuid, name, url} of the category or supplier shown

  function say(text, kind) {
    note.textContent = text;
    note.className = 'alert py-2 small mb-2 alert-' + kind;
    note.hidden = !text;
  }

  // An answer that is a redirect is the sign-in or role check turning the request away: its message
  // waits on the next page, so the page is loaded again to show it.
  async function ask(url, options) {
    let r;
    try {
      r = await fetch(url, {...options, redirect: 'manual', headers: {Accept: 'application/json'}});
    } catch (e) {
      return {success: false, message: 'The till did not answer. Check that it is running, then try again.'};
    }
    if (r.type === 'opaqueredirect' || (r.status >= 300 && r.status < 400)) {
      say('You can no longer change this from here. The page is loading again.', 'warning');
      window.location.reload();
      return null;
    }
    try {
      return await r.json();
    } catch (e) {
      return {success: false, message: 'The till answered something unexpected (' + r.status + '). Try again.'};
    }
  }

  function cell(text, cls) {
    const td = document.createElement('td');
    td.textContent = text;
    if (cls) td.className = cls;
    return td;
  }

  function button(label, cls, name, action, uuid) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-sm ' + cls;
    b.textContent = label;
    b.setAttribute('aria-label', label + ': ' + name);
    b.addEventListener('click', () => change(uuid, action));
    return b;
  }

  function draw(answer) {
    const linked = answer[cfg.inKey] || [];
    const free = answer[cfg.outKey] || [];
    title.textContent = cfg.titleWords + ' ' + (answer[cfg.nameKey] || current.name);
    linkedBody.replaceChildren();
    if (linked.length === 0) {
      const row = document.createElement('tr');
      const none = cell(cfg.noneIn, 'text-muted small');
      none.colSpan = 4;
      row.append(none);
      linkedBody.append(row);
    }
    for (const p of linked) {
      const row = document.createElement('tr');
      const act = document.createElement('td');
      act.className = 'text-end';
      act.append(button(cfg.removeWords, 'btn-outline-danger', p.name, 'remove', p.uuid));
      row.append(cell(p.name), cell(money(p.price), 'text-end'), cell(quantity(p.quantity), 'text-end'), act);
      linkedBody.append(row);
    }
    freeList.replaceChildren();
    if (free.length === 0) {
      const none = document.createElement('li');
      none.className = 'list-group-item text-muted small';
      none.textContent = cfg.noneOut;
      freeList.append(none);
    }
    for (const p of free) {
      const item = document.createElement('li');
      item.className = 'list-group-item d-flex justify-content-between align-items-center gap-2 py-1';
      const name = document.createElement('span');
      name.textContent = p.name;
      item.append(name, button(cfg.addWords, 'btn-outline-primary', p.name, 'add', p.uuid));
      freeList.append(item);
    }
    applyFilter();
  }

  function applyFilter() {
    const text = filter.value.trim().toLowerCase();
    for (const item of freeList.children)
      item.hidden = text !== '' && !item.textContent.toLowerCase().includes(text);
  }

  async function load() {
    const answer = await ask(current.url, {method: 'GET'});
    if (!answer) return false;
    if (answer.success === false) {
      say(answer.message, 'danger');
      return false;
    }
    draw(answer);
    return true;
  }

  async function change(productUuid, action) {
    const body = new URLSearchParams({[cfg.ownerKey]: current.uuid, product_uuid: productUuid, action});
    const answer = await ask(cfg.linkUrl, {method: 'POST', body});
    if (!answer) return;
    // The lists are read again either way: a refusal may come from a change made elsewhere.
    if (await load()) say(answer.message, answer.success ? 'success' : 'danger');
  }

  document.addEventListener('click', async (ev) => {
    const open = ev.target.closest('[data-links-url]');
    if (!open) return;
    current = {uuid: open.dataset.linksUuid, name: open.dataset.linksName, url: open.dataset.linksUrl};
    say('', 'info');
    filter.value = '';
    panel.hidden = false;
    if (await load()) panel.scrollIntoView({block: 'nearest'});
  });
  filter.addEventListener('input', applyFilter);
  panel.querySelector('[data-links-close]').addEventListener('click', () => { panel.hidden = true; });
})();
