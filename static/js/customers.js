// The customer list: search as you type, a customer's details with their sales and instruments, store
// credit adjusted by hand, payments taken on credit sales, and deletion.
(function () {
  'use strict';
  const config = document.getElementById('customer-config').dataset;
  const base = config.base;  // "/customer/"
  const canManage = config.canManage === 'true';
  const modalElement = document.getElementById('customer-modal');
  const modal = new bootstrap.Modal(modalElement);
  let current = null;  // uuid of the customer shown in the dialog

  function money(n) {
    const v = Number(n || 0);
    return '₦' + v.toLocaleString('en-US', {minimumFractionDigits: 2, maximumFractionDigits: 2});
  }
  function cell(text, cls) {
    const td = document.createElement('td');
    td.textContent = text;
    if (cls) td.className = cls;
    return td;
  }
  async function readJson(response) {
    try { return await response.json(); } catch (e) { return {error: 'The till answered ' + response.status + '.'}; }
  }
  function say(text, kind) {
    const box = document.getElementById('details-message');
    box.innerHTML = '';
    if (!text) return;
    const div = document.createElement('div');
    div.className = 'alert alert-' + (kind || 'danger') + ' py-2';
    div.textContent = text;
    box.appendChild(div);
  }

  // ---- Search
  const search = document.getElementById('customer-search');
  search.addEventListener('input', () => {
    const q = search.value.trim().toLowerCase();
    document.querySelectorAll('#customers tbody tr').forEach((tr) => {
      tr.hidden = q !== '' && !tr.dataset.search.includes(q);
    });
  });

  // ---- Details
  // The sale's number, a link to the sale where the till says this user may open it.
  function saleNumberCell(sale) {
    const number = sale.uuid.slice(0, 8).toUpperCase();
    if (!sale.view_url) return cell(number);
    const td = document.createElement('td');
    const a = document.createElement('a');
    a.href = sale.view_url;
    a.textContent = number;
    a.title = 'Open sale ' + number;
    td.appendChild(a);
    return td;
  }
  function paymentCell(sale) {
    const td = document.createElement('td');
    if (!canManage || !(sale.balance > 0.005)) return td;
    const group = document.createElement('div');
    group.className = 'input-group input-group-sm';
    const input = document.createElement('input');
    input.className = 'form-control';
    input.inputMode = 'decimal';
    input.setAttribute('aria-label', 'Payment for sale ' + sale.uuid.slice(0, 8).toUpperCase());
    input.placeholder = 'Amount';
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-outline-success';
    button.textContent = 'Take payment';
    button.addEventListener('click', () => takePayment(sale.uuid, input.value.trim()));
    group.append(input, button);
    td.appendChild(group);
    return td;
  }

  async function showDetails(uuid, name) {
    current = uuid;
    document.getElementById('customer-modal-title').textContent = name;
    document.getElementById('refresh-segment-form').action = base + 'update_rfm/' + encodeURIComponent(uuid);
    const r = await fetch(base + encodeURIComponent(uuid) + '/details', {credentials: 'same-origin'});
    const d = await readJson(r);
    if (!r.ok) { say(d.error || 'Could not load the customer.'); return; }
    const s = d.financial_summary || {};
    modalElement.querySelector('[data-testid="owes"]').textContent = money(s.outstanding_receivables);
    modalElement.querySelector('[data-testid="credit"]').textContent = money(s.outstanding_debts);
    modalElement.querySelector('[data-testid="net-balance"]').textContent = money(s.net_balance);
    modalElement.querySelector('[data-testid="purchases"]').textContent = String(s.purchase_count || 0);
    const sales = document.querySelector('#details-sales tbody');
    sales.innerHTML = '';
    for (const sale of d.sales_data) {
      const tr = document.createElement('tr');
      tr.dataset.sale = sale.uuid;
      tr.append(cell(sale.sale_date ? shopTime(sale.sale_date, true) : ''), saleNumberCell(sale), cell(sale.payment_mode || ''),
                cell(money(sale.total), 'money'), cell(money(sale.amount_paid), 'money'),
                cell(money(sale.balance), 'money'), paymentCell(sale));
      tr.children[5].dataset.testid = 'sale-balance';
      sales.appendChild(tr);
    }
    if (!d.sales_data.length) {
      const tr = document.createElement('tr');
      const td = cell('No sales yet.', 'text-muted');
      td.colSpan = 7;
      tr.appendChild(td);
      sales.appendChild(tr);
    }
    const instruments = document.querySelector('#details-instruments tbody');
    instruments.innerHTML = '';
    for (const fi of d.financial_instruments) {
      const tr = document.createElement('tr');
      tr.title = fi.notes || '';
      tr.append(cell(fi.start_date || ''), cell(fi.type === 'Debt' ? 'Store credit' : 'Owed to the store'),
                cell(fi.status || ''), cell(money(fi.amount), 'money'), cell(money(fi.outstanding_balance), 'money'));
      instruments.appendChild(tr);
    }
  }

  async function takePayment(saleUuid, amount) {
    const r = await fetch(base + encodeURIComponent(current) + '/sales/' + encodeURIComponent(saleUuid) + '/update', {
      method: 'POST', credentials: 'same-origin',
      headers: {'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest'},
      body: JSON.stringify({new_payment: amount}),
    });
    const answer = await readJson(r);
    const name = document.getElementById('customer-modal-title').textContent;
    await showDetails(current, name);
    if (answer.success) say(answer.message, 'success'); else say(answer.error || answer.message);
  }

  const adjust = document.getElementById('adjust-form');
  if (adjust) {
    adjust.addEventListener('submit', async (e) => {
      e.preventDefault();
      const r = await fetch(base + encodeURIComponent(current) + '/adjust_credit', {
        method: 'POST', credentials: 'same-origin', headers: {'X-Requested-With': 'XMLHttpRequest'},
        body: new URLSearchParams(new FormData(adjust)),
      });
      const answer = await readJson(r);
      await showDetails(current, document.getElementById('customer-modal-title').textContent);
      if (answer.success) {
        adjust.reset();
        say(answer.message + ' New balance: ' + money(answer.new_balance) + '.', 'success');
      } else {
        say(answer.message || answer.error);
      }
    });
  }

  modalElement.addEventListener('hidden.bs.modal', () => window.location.reload());

  document.querySelectorAll('[data-details]').forEach((button) => {
    button.addEventListener('click', async () => {
      say('');
      modal.show();
      await showDetails(button.dataset.details, button.dataset.name);
    });
  });

  // ---- Deletion
  document.querySelectorAll('[data-delete]').forEach((button) => {
    button.addEventListener('click', async () => {
      if (!confirm('Delete customer ' + button.dataset.name + '?')) return;
      const r = await fetch(base + 'delete/' + encodeURIComponent(button.dataset.delete), {
        method: 'POST', credentials: 'same-origin',
        headers: {'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest'}, body: '{}',
      });
      const answer = await readJson(r);
      if (r.ok) { window.location.reload(); return; }
      alert(answer.error || 'The customer could not be deleted.');
    });
  });
})();
