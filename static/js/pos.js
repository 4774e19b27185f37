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
  const paymentMode = document.getElementById('payment-mode');
  const customerField = document.getElementById('customer-uuid');
  const giveChange = document.getElementById('give-change');
  const giveChangeChoice = document.getElementById('give-change-choice');
  const activeCount = document.getElementById('active-cart-count');
  // Money within this much of the total is settled: the till's own rule for change, sent by the page.
  const TOLERANCE = Number(config.moneyTolerance) || 0.01;
  // A difference of two amounts is rounded to the till's decimals before it is compared, as the till
  // does: 99.99 paid on 100 leaves 0.01, not the 0.0100000000000051 of floating point.
  const MONEY_SCALE = Math.pow(10, Number(config.moneyDecimals) || 6);
  function roundedMoney(amount) {
    return Math.sign(amount) * Math.round(Math.abs(amount) * MONEY_SCALE) / MONEY_SCALE;
  }
  let currentTotal = 0;
  let selected = null;
  // The identity of the cart on the screen, as the till last gave it: a checkout sent again after its
  // answer was lost names it, and the till answers the sale it already made.
  let cartId = config.cartId || '';

  // The product list is loaded once after the page, from the browser's cache while it is unchanged;
  // searches and scans made before it arrives wait for it.
  let products = [];
  // Each product's name, SKU and barcode in lower case, made once: a search at every keystroke then
  // walks ten thousand texts instead of lower-casing thirty thousand.
  let keys = [];
  const byCode = new Map();
  const catalogue = fetch(config.products, {headers: {'X-Requested-With': 'XMLHttpRequest'},
                                            credentials: 'same-origin'})
    .then((r) => {
      if (!r.ok) throw new Error('status ' + r.status);
      return r.json();
    })
    .then((list) => {
      products = list;
      // A line break never occurs in a search, so no match spans two of the fields.
      keys = products.map((p) => (p.name + '\n' + p.sku + '\n' + p.barcode).toLowerCase());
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

  // A request to the till, its answer read as JSON; one that gets no answer in time is a refusal marked
  // `unreachable`.
  const ask = window.tillRequest.ask;

  function post(url, fields) {
    const body = new URLSearchParams();
    for (const [k, v] of Object.entries(fields || {})) if (v !== undefined && v !== null) body.append(k, v);
    return ask(url, {method: 'POST', body, headers: {'X-Requested-With': 'XMLHttpRequest'}});
  }

  function postJson(url, value) {
    return ask(url, {method: 'POST', body: JSON.stringify(value),
                     headers: {'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest'}});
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
    if (typeof answer.cart_id === 'string') cartId = answer.cart_id;
    if (activeCount) activeCount.textContent = String(items.length);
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

  // Money above the total: change over the counter for a cash sale without a customer, or when the
  // cashier hands it back; otherwise the known customer keeps it as store credit.
  function showChange() {
    const paid = parseFloat(amountPaid.value);
    const cash = paymentMode.value === 'Cash';
    const known = customerField.value.trim() !== '';
    giveChangeChoice.hidden = true;
    if (amountPaid.value.trim() === '' || isNaN(paid)) { changeDue.textContent = ''; return; }
    const diff = roundedMoney(paid - currentTotal);
    if (diff < -TOLERANCE) { changeDue.textContent = 'Still owed: ' + money(-diff); return; }
    if (diff < TOLERANCE) { changeDue.textContent = 'Change: ' + money(0); return; }
    if (cash && known) giveChangeChoice.hidden = false;
    if (cash && (!known || giveChange.checked)) changeDue.textContent = 'Change: ' + money(diff);
    else if (known) changeDue.textContent = 'Kept as store credit: ' + money(diff);
    else changeDue.textContent = 'Paid above the total: ' + money(diff);
  }
  amountPaid.addEventListener('input', showChange);
  paymentMode.addEventListener('change', showChange);
  giveChange.addEventListener('change', showChange);
  customerField.addEventListener('change', showChange);

  // Redraws the cart as the till holds it; when the till does not answer, the cart drawn stays.
  async function refreshCart() {
    const answer = await ask(config.cart, {headers: {'X-Requested-With': 'XMLHttpRequest'}});
    if (answer.unreachable) { say(answer.message); return; }
    drawCart(answer);
  }

  async function updateLine(item, quantity, discount) {
    const answer = await post(config.update, {index: item.index, quantity, discount, unit_name: item.unit_name});
    if (!answer.success) say(answer.message);
    else say('');
    if (!answer.unreachable) await refreshCart();
  }

  async function removeLine(index) {
    const answer = await post(config.remove + index, {});
    if (answer.success) { say(''); drawCart(answer); } else { say(answer.message); if (!answer.unreachable) await refreshCart(); }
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

  // The first rows that hold the text, in the list's (name) order, and how many hold it in all, so
  // the cashier knows when a short list leaves products out. Counting them all is a pass over the
  // prepared keys, well under a millisecond at 10,000 products.
  const SHOWN = 30;
  function matches(text) {
    const needle = text.toLowerCase();
    const found = [];
    let total = 0;
    for (let i = 0; i < products.length; ++i) {
      if (keys[i].includes(needle)) {
        if (found.length < SHOWN) found.push(products[i]);
        ++total;
      }
    }
    return { list: found, total };
  }

  function showResults({ list, total }) {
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
    if (total > list.length) {
      const more = document.createElement('div');
      more.className = 'list-group-item text-muted small pos-results-more';
      more.textContent = 'Showing ' + list.length + ' of ' + total + ' matching products: type more to narrow the list.';
      results.appendChild(more);
    }
  }

  search.addEventListener('input', async () => {
    await catalogue;
    const text = search.value.trim();
    if (selected && text !== selected.name) selectProduct(null);
    if (text.length < 2) { results.innerHTML = ''; return; }
    showResults(matches(text));
  });

  // An exact barcode or SKU adds at once; a name adds when it names one product.
  async function scan(text) {
    await catalogue;
    const exact = byCode.get(text.toLowerCase());
    if (exact) { if (selected !== exact) selectProduct(null); addProduct(exact); return; }
    if (selected && text === selected.name) { addProduct(selected); return; }
    const found = matches(text);
    const list = found.list;
    if (found.total === 1) { addProduct(list[0]); return; }
    if (!list.length) {
      // The box is emptied and keeps the focus, so the next scan is not appended to the unknown code.
      say('No product matches "' + text + '".', 'warning');
      search.value = '';
      results.innerHTML = '';
      search.focus();
      return;
    }
    showResults(found);
    say('Several products match: pick one from the list.', 'info');
  }

  search.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const text = search.value.trim();
    if (text) scan(text);
  });

  // A scanner types a code far faster than a hand and ends it with Enter. Such a burst belongs in the
  // scan box whichever field has the focus: it is taken back out of that field and scanned, so that a
  // barcode never becomes the amount paid and its Enter never checks a sale out.
  const BURST_GAP_MS = 60;  // longer than a scanner pauses between two characters, shorter than a hand
  const BURST_MIN_CHARS = 4;
  const MODIFIERS = ['Shift', 'CapsLock', 'Control', 'Alt', 'Meta'];
  let burst = {chars: '', last: 0, field: null, before: null};
  const valueOf = (el) => (el && typeof el.value === 'string' && el !== document.body ? el.value : null);
  document.addEventListener('keydown', (e) => {
    const now = performance.now();
    if (e.target === search || MODIFIERS.includes(e.key)) return;
    if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      if (burst.field !== e.target || now - burst.last > BURST_GAP_MS)
        burst = {chars: '', last: now, field: e.target, before: valueOf(e.target)};
      burst.chars += e.key;
      burst.last = now;
      return;
    }
    const scanned = e.key === 'Enter' && burst.field === e.target && burst.chars.length >= BURST_MIN_CHARS &&
                    now - burst.last <= BURST_GAP_MS;
    const {chars, field, before} = burst;
    burst = {chars: '', last: 0, field: null, before: null};
    if (!scanned) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (before !== null && field.value !== before) {
      field.value = before;
      field.dispatchEvent(new Event('input', {bubbles: true}));
    }
    search.value = chars.trim();
    search.focus();
    scan(chars.trim());
  }, true);

  // While a checkout waits for the till, the cashier sees that it is still being worked on and for how
  // long, not only a pale button: a busy till may take its time, and an answer that never comes ends at
  // the request's deadline with its own message.
  const working = document.getElementById('checkout-working');
  const WORKING_AFTER_MS = 500;
  function showWorking() {
    const started = Date.now();
    const text = working.querySelector('.checkout-working-text');
    const draw = () => {
      const seconds = Math.floor((Date.now() - started) / 1000);
      text.textContent = seconds < 2 ? 'Recording the sale…'
                                     : 'Recording the sale… the till is still working (' + seconds + ' s).';
      working.hidden = false;
    };
    let timer = null;
    const first = setTimeout(() => {
      draw();
      timer = setInterval(draw, 1000);
    }, WORKING_AFTER_MS);
    return () => {
      clearTimeout(first);
      if (timer !== null) clearInterval(timer);
      working.hidden = true;
    };
  }

  document.getElementById('checkout-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const button = document.getElementById('checkout-button');
    button.disabled = true;
    const doneWorking = showWorking();
    try {
      const paid = amountPaid.value.trim();
      const fields = {payment_mode: document.getElementById('payment-mode').value,
                      amount_paid: paid === '' ? String(currentTotal) : paid};
      const customer = customerField.value.trim();
      if (customer) fields.customer_uuid = customer;
      if (!giveChangeChoice.hidden && giveChange.checked) fields.give_change = '1';
      const date = document.getElementById('sale-date').value;
      if (date) fields.sale_date = date;
      if (cartId) fields.cart_id = cartId;
      const answer = await post(config.checkout, fields);
      if (answer.success) {
        say(answer.message, 'success');
        window.location.href = answer.receipt_url;
      } else if (answer.unreachable) {
        // The sale may or may not have been made: the cart stays, and checking it out again makes at
        // most one sale of it.
        say('The till did not answer, so the sale may not be recorded. The cart is kept: press ' +
            'Checkout again once the till answers; a sale already made is not made twice.');
      } else {
        say(answer.message);
      }
    } finally {
      doneWorking();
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
  const openForm = document.getElementById('shift-open-form');
  const closeButton = document.getElementById('shift-close');
  const closeForm = document.getElementById('shift-close-form');
  const closedBox = document.getElementById('shift-closed');
  const counted = document.getElementById('shift-counted');
  const closeError = document.getElementById('shift-close-error');
  const signedMoney = (n) => (n < -0.005 ? '-' : n > 0.005 ? '+' : '') + money(Math.abs(n));
  let shift = null;
  let expected = null;

  function amountOf(text) {
    const t = String(text).trim().replace(/,/g, '');
    return t !== '' && isFinite(Number(t)) ? Number(t) : null;
  }

  function showDifference() {
    const count = amountOf(counted.value);
    document.getElementById('close-difference').textContent =
      count === null || expected === null ? '' : signedMoney(count - expected);
  }
  counted.addEventListener('input', showDifference);

  function showCloseFigures(summary) {
    expected = summary.expected_cash;
    document.getElementById('close-starting').textContent = money(summary.starting_cash);
    document.getElementById('close-sales').textContent = money(summary.cash_sales);
    document.getElementById('close-payouts').textContent = '-' + money(summary.payouts);
    document.getElementById('close-refunds').textContent = '-' + money(summary.refunds || 0);
    document.getElementById('close-expected').textContent = money(summary.expected_cash);
    showDifference();
  }

  async function refreshShift() {
    const answer = await ask(config.shiftStatus, {headers: {'X-Requested-With': 'XMLHttpRequest'}});
    if (answer.unreachable) { shiftState.textContent = answer.message; return; }
    shift = answer.active_shift || null;
    if (!shift) {
      shiftState.textContent = 'No shift open.';
      openForm.hidden = false;
      closeButton.hidden = true;
      closeForm.hidden = true;
      return;
    }
    openForm.hidden = true;
    closeButton.hidden = !closeForm.hidden;
    const s = await ask(config.shiftSummary + '?uuid=' + encodeURIComponent(shift.uuid),
                        {headers: {'X-Requested-With': 'XMLHttpRequest'}});
    shiftState.textContent = 'Shift open since ' + (shift.start_time || '?') + ' with ' + money(shift.starting_cash) +
      '.' + (s.success ? ' Cash expected in the drawer: ' + money(s.summary.expected_cash) + '.' : '');
    if (s.success) showCloseFigures(s.summary);
  }

  openForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    const starting = amountOf(document.getElementById('shift-starting-cash').value);
    if (starting === null || starting < 0) { say('Enter the cash in the drawer as an amount.'); return; }
    const answer = await postJson(config.shiftOpen, {starting_cash: starting});
    say(answer.message, answer.success ? 'success' : 'danger');
    if (answer.success) {
      closedBox.hidden = true;
      document.getElementById('shift-open').classList.replace('btn-primary', 'btn-outline-primary');
    }
    await refreshShift();
    search.focus();
  });
  closeButton.addEventListener('click', async () => {
    closeForm.hidden = false;
    closeButton.hidden = true;
    closeError.textContent = '';
    counted.value = '';
    await refreshShift();
    counted.focus();
  });
  document.getElementById('shift-cancel-close').addEventListener('click', () => {
    closeForm.hidden = true;
    closeButton.hidden = !shift;
  });
  closeForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    const count = amountOf(counted.value);
    if (count === null || count < 0) { closeError.textContent = 'Enter the cash counted in the drawer.'; return; }
    const answer = await postJson(config.shiftClose, {actual_cash: count,
                                                      notes: document.getElementById('shift-notes').value});
    if (!answer.success) { closeError.textContent = answer.message || 'The shift could not be closed.'; return; }
    const closed = answer.shift;
    closedBox.textContent = 'Shift closed at ' + closed.end_time + '. Cash expected ' + money(closed.expected_cash) +
      ', counted ' + money(closed.actual_cash) + ', difference ' + signedMoney(closed.difference) + '.';
    closedBox.hidden = false;
    closeForm.hidden = true;
    closeForm.reset();
    await refreshShift();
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
    document.getElementById('shift-open').classList.replace('btn-outline-primary', 'btn-primary');
  });
})();
