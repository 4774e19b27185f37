-- One sale edited on two tills apart, in the cloud: each edit counts as the changes it made to the sale
-- its till held, as its stock movements already do (models/done_once.cpp has the tills' rule).
--
-- For a sale whose edits (its movements of the types below) come from two tills or more, each live
-- line that is the sale's only live line of its product takes its base quantity from the sale's
-- movements of that product (the checkout's taking, less each edit's return or re-take), its quantity
-- in its own selling unit and its line total from that; the sale's total is then the sum of its live
-- lines, and its balance and amount paid follow from its money entries (72_money_figures.sql, run after
-- this), or, on a sale without any, from what was paid, no more than the total on a walk-in sale. A
-- sale that one till alone edited is left as that till wrote it.
--
-- When: a push's movements, lines and sales note the sale (`sale_edit`); the work runs at the commit
-- with the other figures (68_figures_at_commit.sql), before the money copies, whose keys it adds.

CREATE OR REPLACE FUNCTION kov_cloud.sale_edit_note() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF TG_ARGV[0] = 'movement' THEN
    PERFORM kov_cloud.note_figures_due('sale_edit', array_agg(r.reference_uuid), array_agg(r.store_uuid))
    FROM kov_sale_edit_rows r
    WHERE r.reference_type = 'SALE' AND r.movement_type IN
      ('SALE_UPDATE_INCREASE', 'SALE_UPDATE_RETURN', 'SALE_ADD_ITEM', 'SALE_RETURN_ITEM', 'SALE_REMOVE_ITEM');
  ELSIF TG_OP <> 'INSERT' THEN
    -- A new line (a checkout's) changes no edit; an edit's new line comes with its movement.
    PERFORM kov_cloud.note_figures_due('sale_edit', array_agg(r.sale_uuid), array_agg(r.store_uuid))
    FROM kov_sale_edit_rows r;
  END IF;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.sale_edit_note() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.sale_edits_settle_due(p_tx bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_tx bigint := p_tx;
BEGIN
  -- The sales edited on two tills or more, kept with the transaction's due keys ('sale_apart').
  INSERT INTO kov_cloud.figure_due (txid, kind, uuid, store_uuid)
  SELECT v_tx, 'sale_apart', s.uuid, d.store_uuid
  FROM kov_cloud.figure_due d
  JOIN public.sale s ON s.uuid = d.uuid AND coalesce(s.store_uuid, '') = d.store_uuid AND s.deleted IS NOT TRUE
  WHERE d.txid = v_tx AND d.kind = 'sale_edit'
    AND (SELECT count(DISTINCT m.device_uuid) FROM public.stock_movement m
         WHERE m.reference_uuid = s.uuid AND m.store_uuid IS NOT DISTINCT FROM s.store_uuid
           AND m.reference_type = 'SALE' AND m.deleted IS NOT TRUE
           AND m.movement_type IN ('SALE_UPDATE_INCREASE', 'SALE_UPDATE_RETURN', 'SALE_ADD_ITEM',
                                   'SALE_RETURN_ITEM', 'SALE_REMOVE_ITEM')) > 1
  ON CONFLICT DO NOTHING;
  IF NOT FOUND THEN
    RETURN;
  END IF;

  -- Each product's only live line of the sale: what the sale's movements of it took.
  WITH taken AS (
    SELECT a.uuid AS sale_uuid, m.product_uuid, -round(sum(m.quantity)::numeric, 6)::float8 AS base
    FROM kov_cloud.figure_due a
    JOIN public.stock_movement m ON m.reference_uuid = a.uuid AND coalesce(m.store_uuid, '') = a.store_uuid
    WHERE a.txid = v_tx AND a.kind = 'sale_apart' AND m.deleted IS NOT TRUE AND m.movement_type IN
      ('sale', 'SALE_UPDATE_INCREASE', 'SALE_UPDATE_RETURN', 'SALE_ADD_ITEM', 'SALE_RETURN_ITEM', 'SALE_REMOVE_ITEM')
    GROUP BY a.uuid, m.product_uuid),
  lines AS (
    SELECT t.base, (array_agg(i.uuid))[1] AS uuid,
           (array_agg(i.quantity))[1] AS quantity,
           (array_agg(CASE WHEN coalesce(i.base_unit_quantity, 0) <> 0 THEN i.base_unit_quantity
                           ELSE i.quantity END))[1] AS old_base,
           (array_agg(i.unit_price))[1] AS unit_price, (array_agg(i.discount))[1] AS discount
    FROM taken t
    JOIN public.sale_item i ON i.sale_uuid = t.sale_uuid AND i.product_uuid = t.product_uuid AND i.deleted IS NOT TRUE
    GROUP BY t.sale_uuid, t.product_uuid, t.base
    HAVING count(*) = 1),
  worked AS (
    SELECT uuid, base,
           base / CASE WHEN coalesce(quantity, 0) <> 0 AND coalesce(old_base, 0) <> 0 THEN old_base / quantity
                       ELSE 1 END AS quantity,
           unit_price, discount
    FROM lines WHERE abs(base - coalesce(old_base, 0)) > 0.001)
  UPDATE public.sale_item i
  SET quantity = w.quantity, base_unit_quantity = w.base,
      line_total = w.quantity * coalesce(w.unit_price, 0) * (1 - coalesce(w.discount, 0) / 100.0)
  FROM worked w WHERE i.uuid = w.uuid;

  UPDATE public.sale s
  SET total = sums.total
  FROM (SELECT a.uuid, round(coalesce(sum(i.line_total), 0)::numeric, 6)::float8 AS total
        FROM kov_cloud.figure_due a
        LEFT JOIN public.sale_item i ON i.sale_uuid = a.uuid AND i.deleted IS NOT TRUE
        WHERE a.txid = v_tx AND a.kind = 'sale_apart'
        GROUP BY a.uuid) sums
  WHERE s.uuid = sums.uuid AND s.total IS DISTINCT FROM sums.total;

  -- A sale without money entries of its own rules was paid in full: a walk-in one keeps no more than
  -- its total.
  UPDATE public.sale s
  SET amount_paid = CASE WHEN s.customer_uuid IS NULL AND s.amount_paid > s.total THEN s.total ELSE s.amount_paid END,
      balance = round((s.total - CASE WHEN s.customer_uuid IS NULL AND s.amount_paid > s.total THEN s.total
                                      ELSE s.amount_paid END)::numeric, 6)::float8
  FROM kov_cloud.figure_due a
  WHERE a.txid = v_tx AND a.kind = 'sale_apart' AND s.uuid = a.uuid AND s.total IS NOT NULL AND s.amount_paid IS NOT NULL
    AND NOT EXISTS (SELECT 1 FROM public.financial_instrument fi
                    JOIN public.instrument_ledger_entry e ON e.instrument_uuid = fi.uuid
                    WHERE fi.related_sale_uuid = s.uuid AND fi.store_uuid IS NOT DISTINCT FROM s.store_uuid
                      AND e.deleted IS NOT TRUE AND e.transaction_type IN ('sale', 'overpayment', 'reversal'));

  -- The money copies of these sales follow their new totals.
  INSERT INTO kov_cloud.figure_due (txid, kind, uuid, store_uuid)
  SELECT v_tx, 'sale', a.uuid, a.store_uuid FROM kov_cloud.figure_due a
  WHERE a.txid = v_tx AND a.kind = 'sale_apart'
  ON CONFLICT DO NOTHING;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.sale_edits_settle_due(bigint) FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_sale_edit_figures_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF (SELECT count(*) FROM kov_cloud.synced_table WHERE table_name IN ('sale', 'sale_item', 'stock_movement')) <> 3
     OR to_regclass('public.sale_item') IS NULL
     OR EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = to_regclass('public.sale_item')
                AND tgname = 'kov_sale_edit_note_insert') THEN
    RETURN NULL;
  END IF;
  -- The edits' movements alone: a sale's edits are found without adding to the cost of every checkout.
  CREATE INDEX IF NOT EXISTS ix_stock_movement_sale_edit ON public.stock_movement (reference_uuid, device_uuid)
    WHERE reference_type = 'SALE';
  CREATE INDEX IF NOT EXISTS ix_sale_item_sale_edit ON public.sale_item (sale_uuid);
  PERFORM kov_cloud.create_change_triggers('stock_movement', 'kov_sale_edit_note_', 'kov_sale_edit_rows',
                                           'kov_cloud.sale_edit_note(''movement'')');
  PERFORM kov_cloud.create_change_triggers('sale_item', 'kov_sale_edit_note_', 'kov_sale_edit_rows',
                                           'kov_cloud.sale_edit_note(''line'')');
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_sale_edit_figures ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_sale_edit_figures AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_sale_edit_figures_on_registration();
