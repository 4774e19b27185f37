-- Money owed in the cloud, kept from the instruments' ledgers.
--
-- A till records every money event on an instrument (a sale on credit, a payment, a draw on store
-- credit, an adjustment, a reversal) as one `instrument_ledger_entry` row, and keeps the figures that
-- follow from them as copies it never pushes as a change: an instrument's outstanding amount and its
-- money state, a sale's balance and amount paid, a purchase's balance, amount paid and payment status,
-- and a customer's balance. The cloud keeps the same copies here from the rows of each row's own
-- store, so that the owner portal, which reads the cloud alone, sees what the tills see, also when a
-- till pushes a row that carries a copy of its own.
--
-- When: the statements of a push only note which keys they touched; the copies are worked out once, as
-- the push's transaction commits, with the product figures (68_figures_at_commit.sql), whose locks
-- last from that fold to the commit only.
--
-- The rules are those of the tills (models/money_ledger.cpp):
--   - an instrument with entries owes the sum of its live entries; one without any keeps its figure;
--   - its notes hold the line (the entry's note) of each of its live entries;
--   - its state, while a money state, follows the sum ("Outstanding" beyond the tolerance, either way),
--     once it holds an entry besides its opening (an opening alone keeps the figures it was made from);
--   - a sale's balance is the sum of what its own rules recorded on its receivable less on its debt,
--     and its amount paid the total less that;
--   - a purchase's balance is its debt's sum to the cent, its amount paid the total less that;
--   - a customer's balance is its live outstanding receivables less its live outstanding debts (one
--     without any instrument keeps the figure its till sent).
--
-- The cloud tables come with the schema file, loaded after this one: the triggers go on when the schema
-- registers the last of the five tables. A schema without them (a test's small one) gets none.

-- An earlier cloud noted its keys in tables of its own and worked them out from a trigger of its own.
DROP TABLE IF EXISTS kov_cloud.money_settle_mark, kov_cloud.money_due;

-- The columns of a table that hold such copies: a rewrite that changes only them brings a till nothing
-- new (each works them out itself), so the arrival stamp leaves them out.
CREATE OR REPLACE FUNCTION kov_cloud.money_copy_columns(p_table text) RETURNS text[]
LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE p_table
    WHEN 'financial_instrument' THEN ARRAY['outstanding_balance', 'status']
    WHEN 'sale' THEN ARRAY['amount_paid', 'balance']
    WHEN 'purchase_expense' THEN ARRAY['amount_paid', 'balance', 'payment_status']
    WHEN 'customer' THEN ARRAY['current_credit_balance']
    ELSE ARRAY[]::text[] END
$$;
GRANT EXECUTE ON FUNCTION kov_cloud.money_copy_columns(text) TO kov_anon, kov_service;

-- Notes the keys a statement touched (TG_ARGV[0]: the kind; the transition table `kov_money_rows`).
CREATE OR REPLACE FUNCTION kov_cloud.money_note() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF TG_ARGV[0] = 'entry' THEN
    PERFORM kov_cloud.note_figures_due('instrument', array_agg(r.instrument_uuid), array_agg(r.store_uuid))
    FROM kov_money_rows r;
  ELSIF TG_ARGV[0] = 'instrument' THEN
    -- The instrument, and the sale and customer it named (it may name others now).
    PERFORM kov_cloud.note_figures_due(k.kind, array_agg(k.uuid), array_agg(r.store_uuid))
    FROM kov_money_rows r
    CROSS JOIN LATERAL (VALUES ('instrument', r.uuid), ('sale', r.related_sale_uuid),
                               ('customer', r.customer_uuid)) AS k(kind, uuid)
    GROUP BY k.kind;
  ELSE
    PERFORM kov_cloud.note_figures_due(TG_ARGV[0], array_agg(r.uuid), array_agg(r.store_uuid))
    FROM kov_money_rows r;
  END IF;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.money_note() FROM PUBLIC;

-- The work at the commit (68_figures_at_commit.sql calls these three in turn, between other figures'
-- steps): the keys that follow, the locks, then the copies of the noted keys, each within its own store.

-- An instrument's sale, purchase and customer follow it.
CREATE OR REPLACE FUNCTION kov_cloud.money_expand_due(p_tx bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_tx bigint := p_tx;
BEGIN
  INSERT INTO kov_cloud.figure_due (txid, kind, uuid, store_uuid)
  SELECT DISTINCT v_tx, k.kind, k.uuid, d.store_uuid
  FROM kov_cloud.figure_due d
  JOIN public.financial_instrument fi
    ON fi.uuid = d.uuid AND coalesce(fi.store_uuid, '') = d.store_uuid
  CROSS JOIN LATERAL (VALUES ('sale', fi.related_sale_uuid), ('customer', fi.customer_uuid)) AS k(kind, uuid)
  WHERE d.txid = v_tx AND d.kind = 'instrument' AND k.uuid IS NOT NULL
  ON CONFLICT DO NOTHING;
  INSERT INTO kov_cloud.figure_due (txid, kind, uuid, store_uuid)
  SELECT DISTINCT v_tx, 'purchase', p.uuid, d.store_uuid
  FROM kov_cloud.figure_due d
  JOIN public.purchase_expense p
    ON p.financial_instrument_uuid = d.uuid AND coalesce(p.store_uuid, '') = d.store_uuid
  WHERE d.txid = v_tx AND d.kind = 'instrument'
  ON CONFLICT DO NOTHING;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.money_expand_due(bigint) FROM PUBLIC;

-- Locks, in one order, so that two commits cannot wait on each other; NO KEY UPDATE, the lock the
-- update of a copy takes anyway, which another push's foreign-key checks (KEY SHARE) do not wait for.
CREATE OR REPLACE FUNCTION kov_cloud.money_lock_due(p_tx bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_tx bigint := p_tx;
BEGIN
  PERFORM 1 FROM public.financial_instrument fi
  WHERE EXISTS (SELECT 1 FROM kov_cloud.figure_due d WHERE d.txid = v_tx AND d.kind = 'instrument'
                AND d.uuid = fi.uuid AND d.store_uuid = coalesce(fi.store_uuid, ''))
  ORDER BY fi.uuid FOR NO KEY UPDATE;
  PERFORM 1 FROM public.sale s
  WHERE EXISTS (SELECT 1 FROM kov_cloud.figure_due d WHERE d.txid = v_tx AND d.kind = 'sale'
                AND d.uuid = s.uuid AND d.store_uuid = coalesce(s.store_uuid, ''))
  ORDER BY s.uuid FOR NO KEY UPDATE;
  PERFORM 1 FROM public.purchase_expense p
  WHERE EXISTS (SELECT 1 FROM kov_cloud.figure_due d WHERE d.txid = v_tx AND d.kind = 'purchase'
                AND d.uuid = p.uuid AND d.store_uuid = coalesce(p.store_uuid, ''))
  ORDER BY p.uuid FOR NO KEY UPDATE;
  PERFORM 1 FROM public.customer c
  WHERE EXISTS (SELECT 1 FROM kov_cloud.figure_due d WHERE d.txid = v_tx AND d.kind = 'customer'
                AND d.uuid = c.uuid AND d.store_uuid = coalesce(c.store_uuid, ''))
  ORDER BY c.uuid FOR NO KEY UPDATE;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.money_lock_due(bigint) FROM PUBLIC;

-- The copies, once the rows are locked: each statement then reads every entry committed before.
CREATE OR REPLACE FUNCTION kov_cloud.money_settle_due(p_tx bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_tx bigint := p_tx;
BEGIN
  -- Instruments: the sum of their live entries of their own store.
  WITH sums AS (
    SELECT fi.uuid, round(sum(CASE WHEN e.deleted IS NOT TRUE THEN e.amount ELSE 0 END)::numeric, 6)::float8 AS owed
    FROM kov_cloud.figure_due d
    JOIN public.financial_instrument fi ON fi.uuid = d.uuid AND coalesce(fi.store_uuid, '') = d.store_uuid
    JOIN public.instrument_ledger_entry e
      ON e.instrument_uuid = fi.uuid AND e.store_uuid IS NOT DISTINCT FROM fi.store_uuid
    WHERE d.txid = v_tx AND d.kind = 'instrument'
    GROUP BY fi.uuid)
  UPDATE public.financial_instrument fi SET outstanding_balance = sums.owed
  FROM sums WHERE fi.uuid = sums.uuid AND fi.outstanding_balance IS DISTINCT FROM sums.owed;

  -- Their notes: the line each live entry's event wrote stands in them (two payments taken apart on
  -- two tills each push notes with their own line only); those missing are appended in entry order.
  WITH missing AS (
    SELECT fi.uuid, string_agg(e.note, E'\n' ORDER BY e.created_at, e.uuid COLLATE "C") AS lines
    FROM kov_cloud.figure_due d
    JOIN public.financial_instrument fi ON fi.uuid = d.uuid AND coalesce(fi.store_uuid, '') = d.store_uuid
    JOIN public.instrument_ledger_entry e
      ON e.instrument_uuid = fi.uuid AND e.store_uuid IS NOT DISTINCT FROM fi.store_uuid
    WHERE d.txid = v_tx AND d.kind = 'instrument' AND e.deleted IS NOT TRUE AND coalesce(e.note, '') <> ''
      AND strpos(coalesce(fi.notes, ''), e.note) = 0
    GROUP BY fi.uuid)
  UPDATE public.financial_instrument fi
  SET notes = CASE WHEN coalesce(fi.notes, '') = '' THEN missing.lines ELSE fi.notes || E'\n' || missing.lines END
  FROM missing WHERE fi.uuid = missing.uuid;

  WITH states AS (
    SELECT fi.uuid,
           CASE WHEN abs(fi.outstanding_balance) > CASE WHEN EXISTS (
                       SELECT 1 FROM public.purchase_expense p WHERE p.financial_instrument_uuid = fi.uuid
                       AND p.store_uuid IS NOT DISTINCT FROM fi.store_uuid) THEN 0.001 ELSE 0.01 END
                  THEN 'Outstanding'
                WHEN fi.status IN ('Paid Off', 'Settled', 'Reversed') THEN fi.status
                WHEN fi.type = 'Receivable' OR EXISTS (
                       SELECT 1 FROM public.purchase_expense p WHERE p.financial_instrument_uuid = fi.uuid
                       AND p.store_uuid IS NOT DISTINCT FROM fi.store_uuid) THEN 'Paid Off'
                ELSE 'Settled' END AS state
    FROM kov_cloud.figure_due d
    JOIN public.financial_instrument fi ON fi.uuid = d.uuid AND coalesce(fi.store_uuid, '') = d.store_uuid
    WHERE d.txid = v_tx AND d.kind = 'instrument'
      AND fi.status IN ('Outstanding', 'Paid Off', 'Settled', 'Reversed')
      AND EXISTS (SELECT 1 FROM public.instrument_ledger_entry e WHERE e.instrument_uuid = fi.uuid
                  AND e.store_uuid IS NOT DISTINCT FROM fi.store_uuid
                  AND e.transaction_type NOT IN ('opening', 'opening_other')))
  UPDATE public.financial_instrument fi SET status = states.state
  FROM states WHERE fi.uuid = states.uuid AND fi.status IS DISTINCT FROM states.state;

  -- Sales: what their own rules recorded on their receivable less on their debt.
  WITH owed AS (
    SELECT s.uuid,
           round(sum(CASE WHEN fi.type = 'Debt' THEN -e.amount ELSE e.amount END)::numeric, 6)::float8 AS balance
    FROM kov_cloud.figure_due d
    JOIN public.sale s ON s.uuid = d.uuid AND coalesce(s.store_uuid, '') = d.store_uuid
    JOIN public.financial_instrument fi
      ON fi.related_sale_uuid = s.uuid AND fi.store_uuid IS NOT DISTINCT FROM s.store_uuid
         AND fi.type IN ('Receivable', 'Debt')
    JOIN public.instrument_ledger_entry e
      ON e.instrument_uuid = fi.uuid AND e.store_uuid IS NOT DISTINCT FROM fi.store_uuid
         AND e.deleted IS NOT TRUE AND e.transaction_type IN ('sale', 'overpayment', 'reversal', 'opening')
    WHERE d.txid = v_tx AND d.kind = 'sale'
    GROUP BY s.uuid
    HAVING bool_or(e.transaction_type <> 'opening'))
  UPDATE public.sale s
  SET balance = owed.balance,
      amount_paid = round((coalesce(s.total, 0) - owed.balance)::numeric, 6)::float8
  FROM owed
  WHERE s.uuid = owed.uuid
    AND (s.balance IS DISTINCT FROM owed.balance
         OR s.amount_paid IS DISTINCT FROM round((coalesce(s.total, 0) - owed.balance)::numeric, 6)::float8);

  -- Purchases: their live supplier debt's sum, to the cent.
  WITH owed AS (
    SELECT p.uuid,
           CASE WHEN abs(round(sum(e.amount)::numeric, 2)) <= 0.001 THEN 0.0
                ELSE round(sum(e.amount)::numeric, 2)::float8 END AS balance
    FROM kov_cloud.figure_due d
    JOIN public.purchase_expense p ON p.uuid = d.uuid AND coalesce(p.store_uuid, '') = d.store_uuid
    JOIN public.financial_instrument fi
      ON fi.uuid = p.financial_instrument_uuid AND fi.store_uuid IS NOT DISTINCT FROM p.store_uuid
         AND fi.deleted IS NOT TRUE
    JOIN public.instrument_ledger_entry e
      ON e.instrument_uuid = fi.uuid AND e.store_uuid IS NOT DISTINCT FROM fi.store_uuid
         AND e.deleted IS NOT TRUE
    WHERE d.txid = v_tx AND d.kind = 'purchase'
    GROUP BY p.uuid
    HAVING bool_or(e.transaction_type NOT IN ('opening', 'opening_other'))),
  figures AS (
    SELECT owed.uuid, owed.balance,
           round((p.total_amount - owed.balance)::numeric, 2)::float8 AS paid
    FROM owed JOIN public.purchase_expense p ON p.uuid = owed.uuid),
  settled AS (
    SELECT uuid, balance, paid,
           CASE WHEN balance <= 0.001 THEN 'paid' WHEN paid > 0 THEN 'partial' ELSE 'unpaid' END AS status
    FROM figures)
  UPDATE public.purchase_expense p
  SET balance = settled.balance, amount_paid = settled.paid, payment_status = settled.status
  FROM settled
  WHERE p.uuid = settled.uuid
    AND (p.balance IS DISTINCT FROM settled.balance OR p.amount_paid IS DISTINCT FROM settled.paid
         OR p.payment_status IS DISTINCT FROM settled.status);

  -- Customers: live outstanding receivables less live outstanding debts, of their own store.
  WITH nets AS (
    SELECT c.uuid,
           round(coalesce(sum(CASE fi.type WHEN 'Receivable' THEN fi.outstanding_balance
                                           WHEN 'Debt' THEN -fi.outstanding_balance ELSE 0 END), 0)::numeric,
                 6)::float8 AS net
    FROM kov_cloud.figure_due d
    JOIN public.customer c ON c.uuid = d.uuid AND coalesce(c.store_uuid, '') = d.store_uuid
    LEFT JOIN public.financial_instrument fi
      ON fi.customer_uuid = c.uuid AND fi.store_uuid IS NOT DISTINCT FROM c.store_uuid
         AND fi.status = 'Outstanding' AND fi.deleted IS NOT TRUE
    WHERE d.txid = v_tx AND d.kind = 'customer'
      -- A customer without any instrument keeps the figure its till sent.
      AND EXISTS (SELECT 1 FROM public.financial_instrument any_fi WHERE any_fi.customer_uuid = c.uuid
                  AND any_fi.store_uuid IS NOT DISTINCT FROM c.store_uuid)
    GROUP BY c.uuid)
  UPDATE public.customer c SET current_credit_balance = nets.net
  FROM nets WHERE c.uuid = nets.uuid AND c.current_credit_balance IS DISTINCT FROM nets.net;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.money_settle_due(bigint) FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_money_figures_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  v_table record;
BEGIN
  IF (SELECT count(*) FROM kov_cloud.synced_table
      WHERE table_name IN ('instrument_ledger_entry', 'financial_instrument', 'sale', 'purchase_expense',
                           'customer')) <> 5
     OR to_regclass('public.instrument_ledger_entry') IS NULL
     OR EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = to_regclass('public.instrument_ledger_entry')
                AND tgname = 'kov_money_note_insert') THEN
    RETURN NULL;
  END IF;
  -- The sums read one instrument's entries, one sale's or customer's instruments, one debt's purchase.
  CREATE INDEX IF NOT EXISTS ix_instrument_ledger_entry_money ON public.instrument_ledger_entry (instrument_uuid);
  CREATE INDEX IF NOT EXISTS ix_financial_instrument_money_sale ON public.financial_instrument (related_sale_uuid);
  CREATE INDEX IF NOT EXISTS ix_financial_instrument_money_customer ON public.financial_instrument (customer_uuid);
  CREATE INDEX IF NOT EXISTS ix_purchase_expense_money_debt ON public.purchase_expense (financial_instrument_uuid);
  FOR v_table IN
    SELECT * FROM (VALUES ('instrument_ledger_entry', 'entry'), ('financial_instrument', 'instrument'),
                          ('sale', 'sale'), ('purchase_expense', 'purchase'), ('customer', 'customer'))
      AS t(name, kind)
  LOOP
    PERFORM kov_cloud.create_change_triggers(v_table.name, 'kov_money_note_', 'kov_money_rows',
                                             format('kov_cloud.money_note(%L)', v_table.kind));
  END LOOP;
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_money_figures ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_money_figures AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_money_figures_on_registration();
