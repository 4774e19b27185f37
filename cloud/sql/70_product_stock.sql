-- A product's stock in the cloud, kept from its stock ledger.
--
-- A till keeps each product's stock as a local cache of the movement ledger and never pushes it (two
-- tills' caches would overwrite each other); the movements themselves reach the cloud like any row. So
-- the cloud's `product.stock` is set here, from the product's live movements of every till of its
-- store, the way a till's reconciliation sets its cache: the ledger sum, never below zero. Whoever reads
-- the cloud alone (the owner portal) then sees the stock the tills see.
--
-- The cloud tables come with the schema file, loaded after this one: the triggers go on when the schema
-- registers the last of the two tables. A schema without them (a test's small one) gets none.

-- The four statement triggers that hand a table's changed rows to `p_call` as `p_rows`: a changed row
-- counts for what it names now (inserts, updates' new side) and what it named before (updates' old side,
-- deletes). Installed from the functions below and beside, once the schema registers their tables.
CREATE OR REPLACE FUNCTION kov_cloud.create_change_triggers(p_table text, p_prefix text, p_rows text,
                                                            p_call text) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  v_event record;
BEGIN
  FOR v_event IN
    SELECT * FROM (VALUES ('insert', 'INSERT', 'NEW'), ('update_new', 'UPDATE', 'NEW'),
                          ('update_old', 'UPDATE', 'OLD'), ('delete', 'DELETE', 'OLD')) AS e(name, event, side)
  LOOP
    EXECUTE format('CREATE TRIGGER %I AFTER %s ON public.%I REFERENCING %s TABLE AS %I '
                   'FOR EACH STATEMENT EXECUTE FUNCTION %s',
                   p_prefix || v_event.name, v_event.event, p_table, v_event.side, p_rows, p_call);
  END LOOP;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.create_change_triggers(text, text, text, text) FROM PUBLIC;

-- The sum of each product's live movements of its store, as of the last commit that changed one. A
-- best-seller's ledger grows by every sale of every till; summing it again at each push's commit would
-- hold the product for longer the older the store. So each commit adds what its own rows changed, and
-- only a product without a sum here yet (its first movement since this table came) is summed in full.
CREATE TABLE IF NOT EXISTS kov_cloud.product_ledger (
  uuid text NOT NULL,
  store_uuid text NOT NULL DEFAULT '',
  total numeric NOT NULL,
  PRIMARY KEY (uuid, store_uuid)
);
REVOKE ALL ON kov_cloud.product_ledger FROM PUBLIC;

-- The products a statement's movements name, noted for their stock with what the statement changed in
-- their ledger: a live movement written counts its quantity, the side a row had before an update or a
-- delete takes its quantity back. The stock is worked out as the push commits (68_figures_at_commit.sql).
-- The product row itself is written before its movements (they point at it), and its pushes never carry
-- `stock`, so nothing else overwrites the figure.
CREATE OR REPLACE FUNCTION kov_cloud.movements_note() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_sign int := CASE WHEN TG_OP = 'DELETE' OR TG_NAME LIKE '%\_old' THEN -1 ELSE 1 END;
BEGIN
  PERFORM kov_cloud.note_figures_due('stock', array_agg(product_uuid), array_agg(store_uuid),
                                     array_agg(CASE WHEN deleted IS NOT TRUE THEN v_sign * quantity ELSE 0 END))
  FROM kov_changed_movements;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.movements_note() FROM PUBLIC;

-- At the commit, the products locked: each noted product's ledger sum takes the transaction's change,
-- and its stock is that sum, never below zero, as a till's reconciliation sets its cache. This runs past
-- the tenant policies, so it keeps to the store of each movement itself: only a product of the
-- movement's own store is set, and only that store's movements are summed (a movement naming another
-- store's product is refused anyway, see the store references).
CREATE OR REPLACE FUNCTION kov_cloud.stock_settle_due(p_tx bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  UPDATE kov_cloud.product_ledger l SET total = l.total + d.amount
  FROM kov_cloud.figure_due d
  WHERE d.txid = p_tx AND d.kind = 'stock' AND l.uuid = d.uuid AND l.store_uuid = d.store_uuid
    AND d.amount <> 0;
  -- A product without a sum yet: its whole ledger, this transaction's rows included.
  INSERT INTO kov_cloud.product_ledger (uuid, store_uuid, total)
  SELECT d.uuid, d.store_uuid,
         (SELECT coalesce(sum(m.quantity), 0)
          FROM public.stock_movement m
          WHERE m.product_uuid = d.uuid AND coalesce(m.store_uuid, '') = d.store_uuid AND m.deleted IS NOT TRUE)
  FROM kov_cloud.figure_due d
  WHERE d.txid = p_tx AND d.kind = 'stock'
    AND NOT EXISTS (SELECT 1 FROM kov_cloud.product_ledger l WHERE l.uuid = d.uuid AND l.store_uuid = d.store_uuid)
  ON CONFLICT DO NOTHING;

  UPDATE public.product p
  SET stock = greatest(l.total, 0)
  FROM kov_cloud.figure_due d
  JOIN kov_cloud.product_ledger l ON l.uuid = d.uuid AND l.store_uuid = d.store_uuid
  WHERE d.txid = p_tx AND d.kind = 'stock' AND p.uuid = d.uuid AND coalesce(p.store_uuid, '') = d.store_uuid
    AND p.stock IS DISTINCT FROM greatest(l.total, 0);
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.stock_settle_due(bigint) FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_product_stock_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF (SELECT count(*) FROM kov_cloud.synced_table WHERE table_name IN ('product', 'stock_movement')) <> 2
     OR to_regclass('public.stock_movement') IS NULL
     OR EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = to_regclass('public.stock_movement')
                AND tgname = 'kov_movements_note_insert') THEN
    RETURN NULL;
  END IF;
  -- The sum reads one product's movements.
  CREATE INDEX IF NOT EXISTS ix_stock_movement_product_ledger ON public.stock_movement (product_uuid);
  PERFORM kov_cloud.create_change_triggers('stock_movement', 'kov_movements_note_', 'kov_changed_movements',
                                           'kov_cloud.movements_note()');
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_product_stock ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_product_stock AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_product_stock_on_registration();
