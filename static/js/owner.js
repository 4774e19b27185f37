// The owner page: the logo file read into the store form as a data address, and the deleted products
// listed, restored or removed for good through the owner's JSON endpoints.
(function () {
  'use strict';

  const logoFile = document.getElementById('logo_file');
  const logoData = document.getElementById('logo_data');
  if (logoFile && logoData) {
    logoFile.addEventListener('change', function () {
      logoData.value = '';
      const file = logoFile.files[0];
      if (!file) return;
      const reader = new FileReader();
      reader.onload = function () { logoData.value = reader.result; };
      reader.readAsDataURL(file);
    });
  }

  const box = document.getElementById('deleted-products');
  if (!box) return;
  const listUrl = box.dataset.list;
  const base = listUrl.replace(/\/deleted$/, '/');

  function cell(text) {
    const td = document.createElement('td');
    td.textContent = text == null ? '' : String(text);
    return td;
  }

  function say(message, kind) {
    const note = document.createElement('div');
    note.className = 'alert alert-' + kind + ' py-1 px-2 small mb-2';
    note.setAttribute('role', 'status');
    note.textContent = message;
    box.prepend(note);
  }

  async function act(uuid, action, method, question) {
    if (question && !window.confirm(question)) return;
    const answer = await fetch(base + encodeURIComponent(uuid) + '/' + action, {
      method: method, headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
      credentials: 'same-origin', body: method === 'POST' ? '{}' : undefined,
    });
    let body = {};
    try { body = await answer.json(); } catch (e) { body = {}; }
    await load();
    say(body.message || body.error || ('Request failed (' + answer.status + ')'), answer.ok ? 'success' : 'danger');
  }

  async function load() {
    let products = [];
    try {
      const answer = await fetch(listUrl, { headers: { 'Accept': 'application/json', 'Content-Type': 'application/json' },
                                            credentials: 'same-origin' });
      products = answer.ok ? await answer.json() : [];
    } catch (e) {
      products = [];
    }
    box.replaceChildren();
    if (!Array.isArray(products) || products.length === 0) {
      const none = document.createElement('span');
      none.className = 'text-muted small';
      none.textContent = 'No deleted products.';
      box.append(none);
      return;
    }
    const table = document.createElement('table');
    table.className = 'table table-sm align-middle mb-0';
    table.innerHTML = '<thead><tr><th>Name</th><th>SKU</th><th>Deleted</th><th></th></tr></thead>';
    const body = document.createElement('tbody');
    for (const p of products) {
      const row = document.createElement('tr');
      row.append(cell(p.name), cell(p.sku), cell(p.deleted_at ? shopTime(p.deleted_at) : ''));
      const actions = document.createElement('td');
      actions.className = 'text-end text-nowrap';
      const restore = document.createElement('button');
      restore.type = 'button';
      restore.className = 'btn btn-outline-success btn-sm me-1';
      restore.textContent = 'Restore';
      restore.addEventListener('click', function () { act(p.uuid, 'restore', 'POST'); });
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'btn btn-outline-danger btn-sm';
      remove.textContent = 'Remove for good';
      remove.addEventListener('click', function () {
        act(p.uuid, 'hard-delete', 'DELETE', 'Remove "' + (p.name || '') + '" for good? This cannot be undone.');
      });
      actions.append(restore, remove);
      row.append(actions);
      body.append(row);
    }
    table.append(body);
    box.append(table);
  }

  load();
})();
