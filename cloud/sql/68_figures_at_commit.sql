-- Figures the cloud keeps from ledgers, worked out as each writing transaction commits.
--
-- Several columns of the cloud are copies the cloud works out from other rows of their store: a
-- product's stock, missing quantity and average cost (70_product_stock.sql, 74_product_figures.sql),
-- and the money copies of instruments, sales, purchases and customers (72_money_figures.sql). Every till
-- of a store sells the same best-sellers, so nearly every push names the same few products: a push that
-- locked them while it wrote its batch would make every other push of the store wait for its end, one
-- behind the other (and, locking them FOR UPDATE, deadlock against the foreign-key checks of another
-- push's movements, which hold KEY SHARE locks on the same products).
--
-- So the statements of a push only note which keys they touched, in `figure_due`, and mark the
-- transaction in `figure_settle_mark`, whose deferred trigger works every noted figure out once, as
-- the transaction commits:
--   1. the keys that follow from the noted ones are added (an instrument's sale, customer and purchase;
--      a purchase's products);
--   2. the rows to be written are locked FOR NO KEY UPDATE, in one order (products, instruments,
--      sales, purchases, customers, each by uuid), so two commits cannot wait on each other, and a
--      foreign-key check of another push (KEY SHARE) never waits on them;
--   3. each figure is set from its ledger in statements of their own, which therefore read every row
--      committed before the locks were had: of two pushes of one product, the one that locks second
--      sums after the first has committed, so the last commit always leaves the figure equal to its
--      ledger. The stock, whose ledger is the longest (every sale of a best-seller), is not summed
--      again: the cloud keeps each product's ledger sum and adds what the transaction changed in it.
-- A lock lasts from the commit's fold to the commit, a few index reads per key, instead of the push.
-- A reader of a figure (the owner portal) reads the column as before and sees it as of the last commit.
--
-- Both tables hold rows only within a transaction, so they are not logged.

-- `amount`: what the transaction's own rows changed in a figure kept by adding to it (the stock).
CREATE UNLOGGED TABLE IF NOT EXISTS kov_cloud.figure_due (
  txid bigint NOT NULL,
  kind text NOT NULL,
  uuid text NOT NULL,
  store_uuid text NOT NULL DEFAULT '',
  amount numeric NOT NULL DEFAULT 0,
  PRIMARY KEY (txid, kind, uuid, store_uuid)
);
CREATE UNLOGGED TABLE IF NOT EXISTS kov_cloud.figure_settle_mark (txid bigint PRIMARY KEY);
REVOKE ALL ON kov_cloud.figure_due, kov_cloud.figure_settle_mark FROM PUBLIC;

-- The keys of one kind that a statement touched, for the work at its transaction's commit, with what
-- each changed (`p_amounts`, added up per key; none for a figure summed again at the commit). Called by
-- the statement triggers (with their owner's rights); the work's own writes note nothing.
CREATE OR REPLACE FUNCTION kov_cloud.note_figures_due(p_kind text, p_uuids text[], p_stores text[],
                                                      p_amounts numeric[] DEFAULT NULL)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_tx bigint := txid_current();
  v_noted int;
BEGIN
  IF coalesce(current_setting('kov.figures_settling', true), '') = 'on' THEN
    RETURN;
  END IF;
  INSERT INTO kov_cloud.figure_due AS d (txid, kind, uuid, store_uuid, amount)
  SELECT v_tx, p_kind, k.uuid, coalesce(k.store_uuid, ''), coalesce(sum(k.amount), 0)
  FROM unnest(p_uuids, p_stores, p_amounts) AS k(uuid, store_uuid, amount)
  WHERE k.uuid IS NOT NULL
  GROUP BY k.uuid, coalesce(k.store_uuid, '')
  ON CONFLICT (txid, kind, uuid, store_uuid) DO UPDATE SET amount = d.amount + excluded.amount;
  GET DIAGNOSTICS v_noted = ROW_COUNT;
  IF v_noted > 0 THEN
    INSERT INTO kov_cloud.figure_settle_mark (txid) VALUES (v_tx) ON CONFLICT DO NOTHING;
  END IF;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.note_figures_due(text, text[], text[], numeric[]) FROM PUBLIC;

-- The work at the commit. Each part runs only when keys of its kinds are due: a schema without their
-- tables never notes them.
CREATE OR REPLACE FUNCTION kov_cloud.settle_figures() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_tx bigint := NEW.txid;
  v_money boolean;
  v_products boolean;
BEGIN
  PERFORM set_config('kov.figures_settling', 'on', true);
  DELETE FROM kov_cloud.figure_settle_mark WHERE txid = v_tx;

  -- A sale edited on two tills: its lines and total first, which then make its money copies due.
  IF EXISTS (SELECT 1 FROM kov_cloud.figure_due WHERE txid = v_tx AND kind = 'sale_edit') THEN
    PERFORM kov_cloud.sale_edits_settle_due(v_tx);
  END IF;
  v_money := EXISTS (SELECT 1 FROM kov_cloud.figure_due WHERE txid = v_tx
                     AND kind IN ('instrument', 'sale', 'purchase', 'customer'));
  IF v_money THEN
    PERFORM kov_cloud.money_expand_due(v_tx);
  END IF;
  IF EXISTS (SELECT 1 FROM kov_cloud.figure_due WHERE txid = v_tx AND kind = 'cost_purchase') THEN
    PERFORM kov_cloud.cost_expand_due(v_tx);
  END IF;
  v_products := EXISTS (SELECT 1 FROM kov_cloud.figure_due WHERE txid = v_tx
                        AND kind IN ('stock', 'missing', 'cost'));

  -- The locks, all of them before any figure is read, in one order.
  IF v_products THEN
    PERFORM 1 FROM public.product p
    WHERE EXISTS (SELECT 1 FROM kov_cloud.figure_due d WHERE d.txid = v_tx AND d.kind IN ('stock', 'missing', 'cost')
                  AND d.uuid = p.uuid AND d.store_uuid = coalesce(p.store_uuid, ''))
    ORDER BY p.uuid FOR NO KEY UPDATE;
  END IF;
  IF v_money THEN
    PERFORM kov_cloud.money_lock_due(v_tx);
  END IF;

  IF EXISTS (SELECT 1 FROM kov_cloud.figure_due WHERE txid = v_tx AND kind = 'stock') THEN
    PERFORM kov_cloud.stock_settle_due(v_tx);
  END IF;
  IF EXISTS (SELECT 1 FROM kov_cloud.figure_due WHERE txid = v_tx AND kind IN ('missing', 'cost')) THEN
    PERFORM kov_cloud.product_figures_settle_due(v_tx);
  END IF;
  IF v_money THEN
    PERFORM kov_cloud.money_settle_due(v_tx);
  END IF;
  -- An asset revalued on two tills: the last revaluation by date sets its value (76_revaluation_figures.sql).
  IF EXISTS (SELECT 1 FROM kov_cloud.figure_due WHERE txid = v_tx AND kind = 'revaluation') THEN
    PERFORM kov_cloud.revaluations_settle_due(v_tx);
  END IF;

  DELETE FROM kov_cloud.figure_due WHERE txid = v_tx;
  PERFORM set_config('kov.figures_settling', 'off', true);
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.settle_figures() FROM PUBLIC;

DROP TRIGGER IF EXISTS kov_settle_figures ON kov_cloud.figure_settle_mark;
CREATE CONSTRAINT TRIGGER kov_settle_figures AFTER INSERT ON kov_cloud.figure_settle_mark
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION kov_cloud.settle_figures();
