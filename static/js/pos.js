// The till page: scanner and keyboard search, cart redraw from the JSON answers, checkout, shifts and
// payouts. Every change goes through the till's endpoints; the page never reloads for a cart change.
(function () {
  'use strict';
  const config = document.getElementById('pos-config').dataset;
  const search = document.getElementById('pos-search');
  const qtyInput = document.getElementById('pos-qty');
  const unitSelect = document.getElementById('pos-unit');
  const results = document.getElementById('pos-results');
  const message = document.getElementById('pos-message');
  const cartBody = document.getElementById('cart-body');
  const totalCell = document.getElementById('cart-total');
  const amountPaid = document.getElementById('amount-paid');
  const changeDue = document.getElementById('change-due');
  let currentTotal = 0;
  let selected = null;

  // The product list is loaded once after the page, from the browser's cache while it is unchanged;
  // searches and scans made before it arrives wait for it.
  let products = [];
  const byCode = new Map();
  const catalogue = fetch(config.products, {headers: {'X-Requested-With': 'XMLHttpRequest'},
                                            credentials: 'same-origin'})
    .then((r) => {
      if (!r.ok) throw new Error('status ' + r.status);
      return r.json();
    })
    .then((list) => {
      products = list;
      for (const p of products) {
        if (p.barcode) byCode.set(p.barcode.toLowerCase(), p);
        if (p.sku && !byCode.has(p.sku.toLowerCase())) byCode.set(p.sku.toLowerCase(), p);
      }
    })
    .catch(() => say('The product list could not be loaded: reload the page to search and scan.'));

  const money = (n) => '₦' + Number(n || 0).toLocaleString('en-US', {minimumFractionDigits: 2, maximumFractionDigits: 2});

  function say(text, kind) {
    message.innerHTML = '';
    if (!text) return;
    const div = document.createElement('div');
    div.className = 'alert alert-' + (kind || 'danger') + ' py-2 mb-0';
    div.textContent = text;
    message.appendChild(div);
  }

  async function post(url, fields) {
    const body = new URLSearchParams();
    for (const [k, v] of Object.entries(fields || {})) if (v !== undefined && v !== null) body.append(k, v);
    const r = await fetch(url, {method: 'POST', body, headers: {'X-Requested-With': 'XMLHttpRequest'},
                                credentials: 'same-origin'});
    return readJson(r);
  }

  async function postJson(url, value) {
    const r = await fetch(url, {method: 'POST', body: JSON.stringify(value),
                                headers: {'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest'},
                                credentials: 'same-origin'});
    return readJson(r);
  }

  async function readJson(r) {
    try {
      return await r.json();
    } catch (e) {
      return {success: false, message: 'The till answered with an error (' + r.status + ').'};
    }
  }

  // A cell with a small number field, appended to the row; the field is returned.
  function numberCell(tr, value, label) {
    const td = document.createElement('td');
    const input = document.createElement('input');
    input.className = 'form-control form-control-sm';
    input.inputMode = 'decimal';
    input.value = value;
    input.setAttribute('aria-label', label);
    td.appendChild(input);
    tr.appendChild(td);
    return input;
  }

  function drawCart(answer) {
    cartBody.innerHTML = '';
    const items = answer.cart_items || [];
    if (!items.length) {
      const tr = document.createElement('tr');
      tr.innerHTML = '<td colspan="7" class="text-muted text-center py-4">The cart is empty. Scan or search a product.</td>';
      cartBody.appendChild(tr);
    }
    for (const item of items) {
      const tr = document.createElement('tr');
      tr.dataset.index = item.index;
      const cells = [item.name, item.unit_name, money(item.unit_price)];
      cells.forEach((text, i) => {
        const td = document.createElement('td');
        td.textContent = text;
        if (i === 2) td.className = 'text-end';
        tr.appendChild(td);
      });
      const q = numberCell(tr, item.quantity, 'Quantity of ' + item.name);
      const d = numberCell(tr, item.discount, 'Discount of ' + item.name);
      const ttd = document.createElement('td');
      ttd.className = 'text-end line-total';
      ttd.textContent = money(item.line_total);
      tr.appendChild(ttd);
      const rtd = document.createElement('td');
      const rb = document.createElement('button');
      rb.type = 'button';
      rb.className = 'btn btn-outline-danger btn-sm';
      rb.title = 'Remove ' + item.name;
      rb.innerHTML = '<i class="bi bi-trash"></i>';
      rb.addEventListener('click', () => removeLine(item.index));
      rtd.appendChild(rb);
      tr.appendChild(rtd);
      const update = () => updateLine(item, q.value, d.value);
      q.addEventListener('change', update);
      d.addEventListener('change', update);
      q.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); q.blur(); search.focus(); } });
      cartBody.appendChild(tr);
    }
    currentTotal = answer.total || 0;
    totalCell.textContent = money(currentTotal);
    showChange();
  }

  function showChange() {
    const paid = parseFloat(amountPaid.value);
    if (amountPaid.value.trim() === '' || isNaN(paid)) { changeDue.textContent = ''; return; }
    const diff = paid - currentTotal;
    changeDue.textContent = diff >= 0 ? 'Change: ' + money(diff) : 'Still owed: ' + money(-diff);
  }
  amountPaid.addEventListener('input', showChange);

  async function refreshCart() {
    const r = await fetch(config.cart, {headers: {'X-Requested-With': 'XMLHttpRequest'}, credentials: 'same-origin'});
    drawCart(await readJson(r));
  }

  async function updateLine(item, quantity, discount) {
    const answer = await post(config.update, {index: item.index, quantity, discount, unit_name: item.unit_name});
    if (!answer.success) say(answer.message);
    else say('');
    await refreshCart();
  }

  async function removeLine(index) {
    const answer = await post(config.remove + index, {});
    if (answer.success) { say(''); drawCart(answer); } else { say(answer.message); await refreshCart(); }
    search.focus();
  }

  async function addProduct(product) {
    const answer = await post(config.add, {product_uuid: product.uuid, unit_selection: unitSelect.value,
                                           quantity: qtyInput.value || '1'});
    if (answer.success) {
      say('');
      drawCart(answer);
      search.value = '';
      qtyInput.value = '1';
      selectProduct(null);
      results.innerHTML = '';
    } else {
      say(answer.message);
    }
    search.focus();
  }

  function selectProduct(product) {
    selected = product;
    unitSelect.innerHTML = '';
    const base = document.createElement('option');
    base.value = 'default';
    base.textContent = product ? product.base_unit + ' ' + money(product.selling_price) : 'Base unit';
    unitSelect.appendChild(base);
    if (!product) return;
    for (const unit of product.bulk_prices) {
      const o = document.createElement('option');
      o.value = unit.uuid;
      o.textContent = unit.unit_name + ' (' + unit.quantity_per_unit + ') ' + money(unit.selling_price);
      unitSelect.appendChild(o);
    }
  }

  function matches(text) {
    const needle = text.toLowerCase();
    const found = [];
    for (const p of products) {
      if (p.name.toLowerCase().includes(needle) || p.sku.toLowerCase().includes(needle) ||
          p.barcode.toLowerCase().includes(needle)) {
        found.push(p);
        if (found.length >= 30) break;
      }
    }
    return found;
  }

  function showResults(list) {
    results.innerHTML = '';
    for (const p of list) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'list-group-item list-group-item-action d-flex justify-content-between';
      const label = document.createElement('span');
      label.textContent = p.name + (p.sku ? ' · ' + p.sku : '');
      const right = document.createElement('span');
      right.className = 'text-muted small';
      right.textContent = money(p.selling_price) + ' · stock ' + p.stock;
      b.append(label, right);
      b.addEventListener('click', () => {
        if (selected === p) { addProduct(p); return; }
        selectProduct(p);
        search.value = p.name;
        say('Choose a unit and quantity, then press Enter or click the product again.', 'info');
        search.focus();
      });
      results.appendChild(b);
    }
  }

  search.addEventListener('input', async () => {
    await catalogue;
    const text = search.value.trim();
    if (selected && text !== selected.name) selectProduct(null);
    if (text.length < 2) { results.innerHTML = ''; return; }
    showResults(matches(text));
  });

  search.addEventListener('keydown', async (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const text = search.value.trim();
    if (!text) return;
    await catalogue;
    // A scanner types the code and Enter: an exact barcode or SKU adds at once.
    const exact = byCode.get(text.toLowerCase());
    if (exact) { if (selected !== exact) selectProduct(null); addProduct(exact); return; }
    if (selected && text === selected.name) { addProduct(selected); return; }
    const list = matches(text);
    if (list.length === 1) { addProduct(list[0]); return; }
    if (!list.length) { say('No product matches "' + text + '".', 'warning'); return; }
    showResults(list);
    say('Several products match: pick one from the list.', 'info');
  });

  document.getElementById('checkout-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const button = document.getElementById('checkout-button');
    button.disabled = true;
    try {
      const paid = amountPaid.value.trim();
      const fields = {payment_mode: document.getElementById('payment-mode').value,
                      amount_paid: paid === '' ? String(currentTotal) : paid};
      const customer = document.getElementById('customer-uuid').value.trim();
      if (customer) fields.customer_uuid = customer;
      const date = document.getElementById('sale-date').value;
      if (date) fields.sale_date = date;
      const answer = await post(config.checkout, fields);
      if (answer.success) {
        say(answer.message, 'success');
        window.location.href = answer.receipt_url;
      } else {
        say(answer.message);
      }
    } finally {
      button.disabled = false;
    }
  });

  const renameButton = document.getElementById('rename-cart');
  if (renameButton) {
    renameButton.addEventListener('click', async () => {
      const name = prompt('New name for this cart (at most 20 characters):', renameButton.dataset.cart);
      if (name === null) return;
      const answer = await post(config.rename, {cart_uuid: renameButton.dataset.cart, new_name: name});
      if (answer.success) window.location.reload(); else say(answer.message);
    });
  }

  // ---- Shift and payouts
  const shiftState = document.getElementById('shift-state');
  let shift = null;
  async function refreshShift() {
    const r = await fetch(config.shiftStatus, {credentials: 'same-origin'});
    const answer = await readJson(r);
    shift = answer.active_shift || null;
    if (!shift) { shiftState.textContent = 'No shift open.'; return; }
    const s = await readJson(await fetch(config.shiftSummary + '?uuid=' + encodeURIComponent(shift.uuid),
                                         {credentials: 'same-origin'}));
    shiftState.textContent = s.success
      ? 'Open since start with ' + money(s.summary.starting_cash) + '. Cash sales ' + money(s.summary.cash_sales) +
        ', payouts ' + money(s.summary.payouts) + ', expected in drawer ' + money(s.summary.expected_cash) + '.'
      : 'Shift open.';
  }
  async function openShift() {
    const text = prompt('Cash in the drawer now:', '0');
    if (text === null) return;
    const answer = await postJson(config.shiftOpen, {starting_cash: parseFloat(text) || 0});
    say(answer.message, answer.success ? 'success' : 'danger');
    refreshShift();
  }
  document.getElementById('shift-open').addEventListener('click', openShift);
  document.getElementById('shift-close').addEventListener('click', async () => {
    const text = prompt('Cash counted in the drawer:', '');
    if (text === null) return;
    const notes = prompt('Notes (optional):', '') || '';
    const answer = await postJson(config.shiftClose, {actual_cash: parseFloat(text) || 0, notes});
    say(answer.message, answer.success ? 'success' : 'danger');
    refreshShift();
  });
  document.getElementById('payout-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const amount = parseFloat(document.getElementById('payout-amount').value);
    const body = {amount: isNaN(amount) ? null : amount,
                  description: document.getElementById('payout-description').value};
    const category = document.getElementById('payout-category').value;
    if (category) body.category_uuid = category;
    const answer = await postJson(config.payout, body);
    say(answer.message, answer.success ? 'success' : 'danger');
    if (answer.success) e.target.reset();
    refreshShift();
  });

  refreshCart();
  // After sign-in a cashier without an open shift is asked to open one, without a dialog that would
  // stop the scanner's first keystrokes.
  refreshShift().then(() => {
    if (config.promptShift !== 'true' || shift) return;
    say('No shift is open: open one with the cash in the drawer before you sell.', 'warning');
    const button = document.getElementById('shift-open');
    button.classList.replace('btn-outline-primary', 'btn-primary');
  });
})();
