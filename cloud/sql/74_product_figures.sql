-- A product's figures in the cloud that are sums of other rows of its store: its missing quantity, the
-- remaining quantity of its unresolved missing-stock records.
--
-- Each till works the figure out from the records it holds and pushes the product row with whatever its
-- copy says; two tills that record a product missing apart would each push only their own part. So the
-- cloud keeps its own copy: the missing-stock records of every till of the product's store set it, and
-- a pushed product row never does (an update keeps the cloud's figure, a new row starts from its
-- records). The owner portal, which reads the cloud alone, then sees what the tills see.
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
CREATE OR REPLACE FUNCTION kov_cloud.product_keep_figures() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF pg_trigger_depth() > 1 THEN
    RETURN NEW;
  END IF;
  IF TG_OP = 'UPDATE' THEN
    NEW.missing_quantity := OLD.missing_quantity;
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
DECLARE
  v_trigger record;
BEGIN
  IF (SELECT count(*) FROM kov_cloud.synced_table WHERE table_name IN ('product', 'missing_stock')) <> 2
     OR to_regclass('public.missing_stock') IS NULL OR to_regclass('public.product') IS NULL
     OR EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = to_regclass('public.missing_stock')
                AND tgname = 'kov_missing_set_figure_insert') THEN
    RETURN NULL;
  END IF;
  -- The sum reads one product's records.
  CREATE INDEX IF NOT EXISTS ix_missing_stock_product_figure ON public.missing_stock (product_uuid);
  -- A changed record counts for the product it names now and the one it named before.
  FOR v_trigger IN
    SELECT * FROM (VALUES ('insert', 'INSERT', 'NEW'), ('update_new', 'UPDATE', 'NEW'),
                          ('update_old', 'UPDATE', 'OLD'), ('delete', 'DELETE', 'OLD')) AS t(name, event, side)
  LOOP
    EXECUTE format('CREATE TRIGGER kov_missing_set_figure_%s AFTER %s ON public.missing_stock '
                   'REFERENCING %s TABLE AS kov_changed_missing '
                   'FOR EACH STATEMENT EXECUTE FUNCTION kov_cloud.missing_set_product_figure()',
                   v_trigger.name, v_trigger.event, v_trigger.side);
  END LOOP;
  -- Named to run before the arrival stamp, which then compares the row as it will be stored.
  CREATE TRIGGER kov_keep_product_figures BEFORE INSERT OR UPDATE ON public.product
    FOR EACH ROW EXECUTE FUNCTION kov_cloud.product_keep_figures();
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_product_figures ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_product_figures AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_product_figures_on_registration();
