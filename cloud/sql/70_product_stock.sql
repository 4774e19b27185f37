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

-- The products a statement's movements name get their stock again, each once per statement (a push
-- writes a table's batch in one statement). The product row itself is written before its movements
-- (they point at it), and its pushes never carry `stock`, so nothing else overwrites the figure.
CREATE OR REPLACE FUNCTION kov_cloud.movements_set_stock() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  -- Two pushes that write movements of one product at once would each sum without the other's
  -- uncommitted rows, and the later commit would leave the product short of the earlier one's: the
  -- products are locked first (in one order, so two pushes cannot wait on each other), and the sum
  -- below, a statement of its own, then reads every movement committed before the lock was had.
  -- This runs past the tenant policies, so it keeps to the store of each movement itself: only a
  -- product of the movement's own store is touched, and only that store's movements are summed (a
  -- movement naming another store's product is refused anyway, see the store references).
  PERFORM 1 FROM public.product p
  WHERE EXISTS (SELECT 1 FROM kov_changed_movements m
                WHERE m.product_uuid = p.uuid AND m.store_uuid IS NOT DISTINCT FROM p.store_uuid)
  ORDER BY p.uuid
  FOR UPDATE;
  WITH touched AS (
    SELECT DISTINCT product_uuid, store_uuid FROM kov_changed_movements WHERE product_uuid IS NOT NULL)
  UPDATE public.product p
  SET stock = (SELECT greatest(coalesce(sum(m.quantity), 0), 0)
               FROM public.stock_movement m
               WHERE m.product_uuid = p.uuid AND m.store_uuid IS NOT DISTINCT FROM p.store_uuid
                 AND m.deleted IS NOT TRUE)
  FROM touched t
  WHERE p.uuid = t.product_uuid AND p.store_uuid IS NOT DISTINCT FROM t.store_uuid;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.movements_set_stock() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_product_stock_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF (SELECT count(*) FROM kov_cloud.synced_table WHERE table_name IN ('product', 'stock_movement')) <> 2
     OR to_regclass('public.stock_movement') IS NULL
     OR EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = to_regclass('public.stock_movement')
                AND tgname = 'kov_movements_set_stock_insert') THEN
    RETURN NULL;
  END IF;
  -- The sum reads one product's movements.
  CREATE INDEX IF NOT EXISTS ix_stock_movement_product_ledger ON public.stock_movement (product_uuid);
  PERFORM kov_cloud.create_change_triggers('stock_movement', 'kov_movements_set_stock_', 'kov_changed_movements',
                                           'kov_cloud.movements_set_stock()');
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_product_stock ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_product_stock AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_product_stock_on_registration();
