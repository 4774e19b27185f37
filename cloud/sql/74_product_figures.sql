-- A product's figures in the cloud that are worked out from other rows of its store: its missing
-- quantity, the remaining quantity of its unresolved missing-stock records; and its average cost,
-- replayed over its receipts from the last cost a person set.
--
-- Each till works the figure out from the records it holds and pushes the product row with whatever its
-- copy says; two tills that record a product missing apart would each push only their own part. So the
-- cloud keeps its own copy: the missing-stock records of every till of the product's store set it, and
-- a pushed product row never does (an update keeps the cloud's figure, a new row starts from its
-- records). The owner portal, which reads the cloud alone, then sees what the tills see.
--
-- The average cost likewise: two tills that receive a product apart each average only their own
-- receipt. The cloud replays every receipt of the store (a live purchase line of a live purchase) made
-- since the cost a person last set (`cost_price_set`, `cost_price_set_at`), in the order made, each
-- averaging its base units with the stock the ledger held just before it, as receiving does on a till.
-- A pushed product row brings a person's new cost (a later `cost_price_set_at`), which stands and is
-- replayed from; otherwise its cost is the till's copy and the cloud keeps its own.
--
-- The cloud tables come with the schema file, loaded after this one: the triggers go on when the schema
-- registers the last of the two tables. A schema without them (a test's small one) gets none.

-- The products a statement's missing-stock records name get their figure again, each once per
-- statement (a push writes a table's batch in one statement).
CREATE OR REPLACE FUNCTION kov_cloud.missing_set_product_figure() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_key text;
BEGIN
  -- Two pushes that write records of one product at once would each sum without the other's
  -- uncommitted rows. Each takes a lock of the product's figure alone (not of its row, which every
  -- till's push and every sale's movements write), in one order so that two pushes cannot wait on each
  -- other; the sum below, a statement of its own, then reads every record committed before it was had.
  -- This runs past the tenant policies, so it keeps to the store of each record itself.
  FOR v_key IN
    SELECT DISTINCT product_uuid FROM kov_changed_missing WHERE product_uuid IS NOT NULL ORDER BY product_uuid
  LOOP
    PERFORM pg_advisory_xact_lock(hashtextextended('kov_missing_figure:' || v_key, 0));
  END LOOP;
  WITH touched AS (
    SELECT DISTINCT product_uuid, store_uuid FROM kov_changed_missing WHERE product_uuid IS NOT NULL)
  UPDATE public.product p
  SET missing_quantity = (SELECT coalesce(sum(m.remaining_quantity), 0)
                          FROM public.missing_stock m
                          WHERE m.product_uuid = p.uuid AND m.store_uuid IS NOT DISTINCT FROM p.store_uuid
                            AND m.status IN ('missing', 'pending', 'partial') AND m.deleted IS NOT TRUE)
  FROM touched t
  WHERE p.uuid = t.product_uuid AND p.store_uuid IS NOT DISTINCT FROM t.store_uuid;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.missing_set_product_figure() FROM PUBLIC;

-- A product row a till pushes brings the till's copy of the figure: an update keeps the cloud's, a new
-- row takes the sum of the records already here. The trigger above writes the figure itself (from
-- within a trigger), and that write stands.
-- The replay itself; null for a product without a person's cost on record (its cost then stands).
CREATE OR REPLACE FUNCTION kov_cloud.replayed_average_cost(p_product text, p_store text, p_set double precision,
                                                          p_set_at timestamptz)
RETURNS double precision
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_cost double precision := p_set;
  v_receipt record;
  v_before double precision;
BEGIN
  IF p_set IS NULL OR p_set_at IS NULL THEN
    RETURN NULL;
  END IF;
  FOR v_receipt IN
    SELECT i.created_at, i.quantity_base_units::double precision AS quantity, i.unit_cost_per_base AS unit_cost
    FROM public.purchase_expense_item i
    JOIN public.purchase_expense h ON h.uuid = i.purchase_uuid
    WHERE i.product_uuid = p_product AND i.store_uuid IS NOT DISTINCT FROM p_store
      AND i.deleted IS NOT TRUE AND h.deleted IS NOT TRUE AND i.created_at > p_set_at
      AND i.quantity_base_units > 0 AND i.unit_cost_per_base > 0
    ORDER BY i.created_at, i.uuid
  LOOP
    SELECT greatest(coalesce(round(sum(m.quantity), 3), 0), 0)::double precision INTO v_before
    FROM public.stock_movement m
    WHERE m.product_uuid = p_product AND m.store_uuid IS NOT DISTINCT FROM p_store
      AND m.deleted IS NOT TRUE AND m.created_at < v_receipt.created_at;
    v_cost := round(((v_before * v_cost + v_receipt.quantity * v_receipt.unit_cost)
                     / (v_before + v_receipt.quantity))::numeric, 4)::double precision;
  END LOOP;
  RETURN v_cost;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.replayed_average_cost(text, text, double precision, timestamptz) FROM PUBLIC;

-- Replays the named products of one store each; the lock of each product's figure as above.
CREATE OR REPLACE FUNCTION kov_cloud.replay_average_costs(p_products text[], p_stores text[])
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_key record;
BEGIN
  FOR v_key IN
    SELECT DISTINCT k.product_uuid FROM unnest(p_products) AS k(product_uuid)
    WHERE k.product_uuid IS NOT NULL ORDER BY k.product_uuid
  LOOP
    PERFORM pg_advisory_xact_lock(hashtextextended('kov_cost_figure:' || v_key.product_uuid, 0));
  END LOOP;
  UPDATE public.product p
  SET cost_price = r.cost
  FROM (SELECT p2.uuid, p2.store_uuid,
               kov_cloud.replayed_average_cost(p2.uuid, p2.store_uuid, p2.cost_price_set, p2.cost_price_set_at) AS cost
        FROM public.product p2
        JOIN unnest(p_products, p_stores) AS k(product_uuid, store_uuid)
          ON p2.uuid = k.product_uuid AND p2.store_uuid IS NOT DISTINCT FROM k.store_uuid) r
  WHERE p.uuid = r.uuid AND p.store_uuid IS NOT DISTINCT FROM r.store_uuid AND r.cost IS NOT NULL
    AND p.cost_price IS DISTINCT FROM r.cost;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.replay_average_costs(text[], text[]) FROM PUBLIC;

-- Receipts that a statement wrote: its purchase lines, the lines of its purchases, its receiving
-- movements (a receipt's stock arrives after its line, and later receipts average with it).
CREATE OR REPLACE FUNCTION kov_cloud.lines_replay_cost() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  PERFORM kov_cloud.replay_average_costs(array_agg(product_uuid), array_agg(store_uuid))
  FROM (SELECT DISTINCT product_uuid, store_uuid FROM kov_changed_lines) t;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.lines_replay_cost() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.purchases_replay_cost() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  PERFORM kov_cloud.replay_average_costs(array_agg(product_uuid), array_agg(store_uuid))
  FROM (SELECT DISTINCT i.product_uuid, i.store_uuid FROM public.purchase_expense_item i
        JOIN kov_changed_purchases c ON c.uuid = i.purchase_uuid
        WHERE i.store_uuid IS NOT DISTINCT FROM c.store_uuid) t;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.purchases_replay_cost() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.receipts_replay_cost() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  PERFORM kov_cloud.replay_average_costs(array_agg(product_uuid), array_agg(store_uuid))
  FROM (SELECT DISTINCT product_uuid, store_uuid FROM kov_changed_receipts WHERE movement_type = 'purchase') t;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.receipts_replay_cost() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.product_keep_figures() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF pg_trigger_depth() > 1 THEN
    RETURN NEW;
  END IF;
  IF TG_OP = 'UPDATE' THEN
    NEW.missing_quantity := OLD.missing_quantity;
    IF NEW.cost_price_set_at IS NOT DISTINCT FROM OLD.cost_price_set_at AND OLD.cost_price_set_at IS NOT NULL THEN
      NEW.cost_price := OLD.cost_price;
    ELSIF NEW.cost_price_set_at IS NOT NULL THEN
      NEW.cost_price := coalesce(kov_cloud.replayed_average_cost(NEW.uuid, NEW.store_uuid, NEW.cost_price_set,
                                                                 NEW.cost_price_set_at), NEW.cost_price);
    END IF;
  ELSE
    NEW.missing_quantity := (SELECT coalesce(sum(m.remaining_quantity), 0)
                             FROM public.missing_stock m
                             WHERE m.product_uuid = NEW.uuid AND m.store_uuid IS NOT DISTINCT FROM NEW.store_uuid
                               AND m.status IN ('missing', 'pending', 'partial') AND m.deleted IS NOT TRUE);
  END IF;
  RETURN NEW;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.product_keep_figures() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_product_figures_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF (SELECT count(*) FROM kov_cloud.synced_table
      WHERE table_name IN ('product', 'missing_stock', 'purchase_expense', 'purchase_expense_item',
                           'stock_movement')) <> 5
     OR to_regclass('public.missing_stock') IS NULL OR to_regclass('public.product') IS NULL
     OR EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = to_regclass('public.missing_stock')
                AND tgname = 'kov_missing_set_figure_insert') THEN
    RETURN NULL;
  END IF;
  -- The sum reads one product's records.
  CREATE INDEX IF NOT EXISTS ix_missing_stock_product_figure ON public.missing_stock (product_uuid);
  PERFORM kov_cloud.create_change_triggers('missing_stock', 'kov_missing_set_figure_', 'kov_changed_missing',
                                           'kov_cloud.missing_set_product_figure()');
  CREATE INDEX IF NOT EXISTS ix_purchase_expense_item_product_cost ON public.purchase_expense_item (product_uuid);
  PERFORM kov_cloud.create_change_triggers('purchase_expense_item', 'kov_lines_replay_cost_', 'kov_changed_lines',
                                           'kov_cloud.lines_replay_cost()');
  PERFORM kov_cloud.create_change_triggers('purchase_expense', 'kov_purchases_replay_cost_',
                                           'kov_changed_purchases', 'kov_cloud.purchases_replay_cost()');
  PERFORM kov_cloud.create_change_triggers('stock_movement', 'kov_receipts_replay_cost_', 'kov_changed_receipts',
                                           'kov_cloud.receipts_replay_cost()');
  -- Named to run before the arrival stamp, which then compares the row as it will be stored.
  CREATE TRIGGER kov_keep_product_figures BEFORE INSERT OR UPDATE ON public.product
    FOR EACH ROW EXECUTE FUNCTION kov_cloud.product_keep_figures();
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_product_figures ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_product_figures AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_product_figures_on_registration();
