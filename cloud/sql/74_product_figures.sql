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
-- receipt. The cloud replays every receipt of the store (a movement that brought goods in, at the cost
-- per base unit it kept) made since the cost a person last set (`cost_price_set`, `cost_price_set_at`),
-- in the order made, each averaging its base units with the stock the ledger held just before it, as
-- receiving does on a till. An edit or deletion of a purchase after its goods came in moves nothing.
-- A pushed product row brings a person's new cost (a later `cost_price_set_at`), which stands and is
-- replayed from; otherwise its cost is the till's copy and the cloud keeps its own.
--
-- The cloud tables come with the schema file, loaded after this one: the triggers go on when the schema
-- registers the last of the two tables. A schema without them (a test's small one) gets none.

-- The products a statement's missing-stock records name, noted for their figure, which is worked out
-- as the push commits (68_figures_at_commit.sql).
CREATE OR REPLACE FUNCTION kov_cloud.missing_note() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  PERFORM kov_cloud.note_figures_due('missing', array_agg(product_uuid), array_agg(store_uuid))
  FROM kov_changed_missing;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.missing_note() FROM PUBLIC;

-- A product row a till pushes brings the till's copy of the figure: an update keeps the cloud's, a new
-- row takes the sum of the records already here. The work at the commit writes the figure itself (from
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
  -- Each receipt as it came in: its movement keeps what a base unit cost (one of an earlier version,
  -- which kept none, takes its purchase line's), so a later edit or deletion of the purchase moves
  -- nothing.
  FOR v_receipt IN
    SELECT m.created_at, m.uuid, m.quantity::double precision AS quantity,
           coalesce(m.unit_cost,
                    (SELECT i.unit_cost_per_base FROM public.purchase_expense_item i
                     WHERE i.purchase_uuid = m.reference_uuid AND i.product_uuid = m.product_uuid
                       AND i.store_uuid IS NOT DISTINCT FROM p_store
                     ORDER BY i.created_at LIMIT 1)) AS unit_cost
    FROM public.stock_movement m
    WHERE m.product_uuid = p_product AND m.store_uuid IS NOT DISTINCT FROM p_store
      AND m.deleted IS NOT TRUE AND m.created_at > p_set_at AND m.quantity > 0
      AND (m.unit_cost > 0 OR (m.unit_cost IS NULL AND m.movement_type = 'purchase'))
    ORDER BY m.created_at, m.uuid COLLATE "C"
  LOOP
    CONTINUE WHEN v_receipt.unit_cost IS NULL OR v_receipt.unit_cost <= 0;
    SELECT greatest(coalesce(round(sum(m.quantity), 3), 0), 0)::double precision INTO v_before
    FROM public.stock_movement m
    WHERE m.product_uuid = p_product AND m.store_uuid IS NOT DISTINCT FROM p_store
      AND m.deleted IS NOT TRUE
      AND (m.created_at < v_receipt.created_at OR (m.created_at = v_receipt.created_at
                                                  AND m.uuid COLLATE "C" < v_receipt.uuid COLLATE "C"));
    v_cost := round(((v_before * v_cost + v_receipt.quantity * v_receipt.unit_cost)
                     / (v_before + v_receipt.quantity))::numeric, 4)::double precision;
  END LOOP;
  RETURN v_cost;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.replayed_average_cost(text, text, double precision, timestamptz) FROM PUBLIC;

-- At the commit, the products locked: each noted product's missing quantity is the remaining
-- quantity of its unresolved records, and its average cost is replayed. This runs past the tenant
-- policies, so it keeps to the store of each record itself.
CREATE OR REPLACE FUNCTION kov_cloud.product_figures_settle_due(p_tx bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  UPDATE public.product p
  SET missing_quantity = t.missing
  FROM (SELECT d.uuid, d.store_uuid,
               (SELECT coalesce(sum(m.remaining_quantity), 0)
                FROM public.missing_stock m
                WHERE m.product_uuid = d.uuid AND coalesce(m.store_uuid, '') = d.store_uuid
                  AND m.status IN ('missing', 'pending', 'partial') AND m.deleted IS NOT TRUE) AS missing
        FROM kov_cloud.figure_due d WHERE d.txid = p_tx AND d.kind = 'missing') t
  WHERE p.uuid = t.uuid AND coalesce(p.store_uuid, '') = t.store_uuid
    AND p.missing_quantity IS DISTINCT FROM t.missing;

  UPDATE public.product p
  SET cost_price = r.cost
  FROM (SELECT p2.uuid, p2.store_uuid,
               kov_cloud.replayed_average_cost(p2.uuid, p2.store_uuid, p2.cost_price_set, p2.cost_price_set_at) AS cost
        FROM public.product p2
        JOIN kov_cloud.figure_due d
          ON d.txid = p_tx AND d.kind = 'cost' AND p2.uuid = d.uuid AND coalesce(p2.store_uuid, '') = d.store_uuid) r
  WHERE p.uuid = r.uuid AND p.store_uuid IS NOT DISTINCT FROM r.store_uuid AND r.cost IS NOT NULL
    AND p.cost_price IS DISTINCT FROM r.cost;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.product_figures_settle_due(bigint) FROM PUBLIC;

-- A noted purchase stands for the products of its lines (of its own store).
CREATE OR REPLACE FUNCTION kov_cloud.cost_expand_due(p_tx bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  INSERT INTO kov_cloud.figure_due (txid, kind, uuid, store_uuid)
  SELECT DISTINCT p_tx, 'cost', i.product_uuid, d.store_uuid
  FROM kov_cloud.figure_due d
  JOIN public.purchase_expense_item i ON i.purchase_uuid = d.uuid AND coalesce(i.store_uuid, '') = d.store_uuid
  WHERE d.txid = p_tx AND d.kind = 'cost_purchase' AND i.product_uuid IS NOT NULL
  ON CONFLICT DO NOTHING;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.cost_expand_due(bigint) FROM PUBLIC;

-- Receipts that a statement wrote: its purchase lines, the lines of its purchases, its receiving
-- movements (a receipt's stock arrives after its line, and later receipts average with it).
-- Noted for the replay at the commit.
CREATE OR REPLACE FUNCTION kov_cloud.lines_note_cost() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  PERFORM kov_cloud.note_figures_due('cost', array_agg(product_uuid), array_agg(store_uuid))
  FROM kov_changed_lines;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.lines_note_cost() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.purchases_note_cost() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  PERFORM kov_cloud.note_figures_due('cost_purchase', array_agg(uuid), array_agg(store_uuid))
  FROM kov_changed_purchases;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.purchases_note_cost() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.receipts_note_cost() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  PERFORM kov_cloud.note_figures_due('cost', array_agg(product_uuid), array_agg(store_uuid))
  FROM kov_changed_receipts WHERE unit_cost > 0 OR movement_type = 'purchase';
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.receipts_note_cost() FROM PUBLIC;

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
                AND tgname = 'kov_missing_note_insert') THEN
    RETURN NULL;
  END IF;
  -- The sum reads one product's records.
  CREATE INDEX IF NOT EXISTS ix_missing_stock_product_figure ON public.missing_stock (product_uuid);
  PERFORM kov_cloud.create_change_triggers('missing_stock', 'kov_missing_note_', 'kov_changed_missing',
                                           'kov_cloud.missing_note()');
  CREATE INDEX IF NOT EXISTS ix_purchase_expense_item_product_cost ON public.purchase_expense_item (product_uuid);
  PERFORM kov_cloud.create_change_triggers('purchase_expense_item', 'kov_lines_note_cost_', 'kov_changed_lines',
                                           'kov_cloud.lines_note_cost()');
  PERFORM kov_cloud.create_change_triggers('purchase_expense', 'kov_purchases_note_cost_',
                                           'kov_changed_purchases', 'kov_cloud.purchases_note_cost()');
  PERFORM kov_cloud.create_change_triggers('stock_movement', 'kov_receipts_note_cost_', 'kov_changed_receipts',
                                           'kov_cloud.receipts_note_cost()');
  -- Named to run before the arrival stamp, which then compares the row as it will be stored.
  CREATE TRIGGER kov_keep_product_figures BEFORE INSERT OR UPDATE ON public.product
    FOR EACH ROW EXECUTE FUNCTION kov_cloud.product_keep_figures();
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_product_figures ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_product_figures AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_product_figures_on_registration();
