// The till's customer picker: a scored search by name or phone, a quick add, and the chosen customer's
// credit standing. It fills the checkout form's hidden customer field.
(function () {
  'use strict';
  const config = document.getElementById('customer-picker-config');
  if (!config) return;
  const search = document.getElementById('customer-search');
  const results = document.getElementById('customer-results');
  const chosen = document.getElementById('customer-chosen');
  const field = document.getElementById('customer-uuid');
  const quick = document.getElementById('customer-quick-add');

  function money(n) {
    return '₦' + Number(n || 0).toLocaleString('en-US', {minimumFractionDigits: 2, maximumFractionDigits: 2});
  }
  // Through the selling screen's own helper, so a till that does not answer is said here too, in time.
  const ask = (url, options) =>
    window.tillRequest.ask(url, options, (status) => ({message: 'The till answered ' + status + '.'}));
  function standing(c) {
    const balance = Number(c.current_credit_balance || 0);
    let text = balance > 0.005 ? 'owes ' + money(balance) : (balance < -0.005 ? 'store credit ' + money(-balance) : 'nothing owed');
    text += c.allow_credit ? ' · credit allowed' + (c.credit_limit > 0 ? ' up to ' + money(c.credit_limit) : '') : ' · no credit';
    return text;
  }
  // The till redraws what the payment means (change or store credit) when the customer changes.
  const changed = () => field.dispatchEvent(new Event('change'));
  function choose(c) {
    field.value = c.uuid;
    changed();
    results.innerHTML = '';
    quick.hidden = true;
    search.value = '';
    chosen.innerHTML = '';
    const name = document.createElement('strong');
    name.textContent = c.name;
    const clear = document.createElement('button');
    clear.type = 'button';
    clear.className = 'btn btn-link btn-sm p-0 ms-2';
    clear.textContent = 'Remove';
    clear.addEventListener('click', () => { field.value = ''; chosen.innerHTML = ''; changed(); });
    chosen.append('Customer: ', name, ' (' + c.phone + ', ' + standing(c) + ')', clear);
  }
  function note(text) {
    results.innerHTML = '';
    const div = document.createElement('div');
    div.className = 'small text-muted';
    div.textContent = text;
    results.appendChild(div);
  }
  async function find() {
    const q = search.value.trim();
    if (!q) return;
    const answer = await ask(config.dataset.search + '?q=' + encodeURIComponent(q));
    if (!answer.success) { note(answer.message); return; }
    if (answer.customers.length === 1) { choose(answer.customers[0]); return; }
    results.innerHTML = '';
    for (const c of answer.customers) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'list-group-item list-group-item-action py-1 small';
      b.textContent = c.name + ' · ' + c.phone;
      b.addEventListener('click', () => choose(c));
      results.appendChild(b);
    }
  }
  search.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); find(); }  // never the checkout
  });
  document.getElementById('customer-find').addEventListener('click', find);
  document.getElementById('customer-new').addEventListener('click', () => {
    quick.hidden = !quick.hidden;
    if (!quick.hidden) document.getElementById('quick-name').focus();
  });
  quick.addEventListener('keydown', (e) => { if (e.key === 'Enter') e.preventDefault(); });
  document.getElementById('quick-add').addEventListener('click', async () => {
    const form = new URLSearchParams();
    form.set('name', document.getElementById('quick-name').value.trim());
    form.set('phone', document.getElementById('quick-phone').value.trim());
    if (document.getElementById('quick-credit').checked) form.set('allow_credit', 'on');
    form.set('credit_limit', document.getElementById('quick-limit').value.trim());
    const answer = await ask(config.dataset.add, {method: 'POST', body: form,
                                                  headers: {'X-Requested-With': 'XMLHttpRequest'}});
    if (!answer.success) { note(answer.message); return; }
    ['quick-name', 'quick-phone', 'quick-limit'].forEach((id) => { document.getElementById(id).value = ''; });
    document.getElementById('quick-credit').checked = false;
    choose(answer.customer);
    note(answer.message);
  });
})();
