-- Every live line of a live sale, beside its sale's date and branch: what the owner portal's figures of a
-- period add up. The lines themselves carry no date, so a period's lines were found by joining every
-- line of the store to its sale; a year of a busy store is some 200,000 lines, and that join alone cost
-- more than the page may take. Kept here, a period's lines are one range of one index.
--
-- Kept by triggers on both tables, in the statement that writes them (a push writes a table's batch in
-- one statement): a changed line is taken out and put back as it now stands, and so are the lines of a
-- changed sale. A deleted line, or any line of a deleted sale, has no row. The triggers run with their
-- owner's rights and copy only rows whose line and sale belong to one store.
--
-- Only the server functions of the portal read it, with the caller's rights: a request sees the rows
-- of the store it proved, as on the tables themselves.
--
-- The cloud tables come with the schema file, loaded after this one: the triggers go on, and the lines
-- already stored are copied, when the schema registers the second of the two tables. A schema without
-- them gets none.

CREATE TABLE IF NOT EXISTS kov_cloud.sale_line (
  line_uuid text PRIMARY KEY,
  sale_uuid text NOT NULL,
  store_uuid text,
  sale_date timestamptz,
  sale_branch_uuid text,
  branch_uuid text,
  product_uuid text,
  quantity double precision NOT NULL,
  unit_cost_price double precision NOT NULL,
  line_total double precision NOT NULL,
  unit_price double precision NOT NULL,
  discount double precision NOT NULL
);
-- A period of a store is one range of this index, which holds all a figure needs: read without the table.
CREATE INDEX IF NOT EXISTS ix_sale_line_store_date ON kov_cloud.sale_line (store_uuid, sale_date)
  INCLUDE (sale_branch_uuid, branch_uuid, product_uuid, quantity, unit_cost_price, line_total, unit_price, discount);
CREATE INDEX IF NOT EXISTS ix_sale_line_sale ON kov_cloud.sale_line (sale_uuid);
ALTER TABLE kov_cloud.sale_line ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS kov_tenant ON kov_cloud.sale_line;
CREATE POLICY kov_tenant ON kov_cloud.sale_line FOR SELECT TO kov_anon
  USING (store_uuid = kov_cloud.request_store());
REVOKE ALL ON kov_cloud.sale_line FROM PUBLIC;
GRANT SELECT ON kov_cloud.sale_line TO kov_anon, kov_service;

-- Takes out the rows of the given lines and of the lines of the given sales, and puts back those that
-- are live lines of live sales of one store.
CREATE OR REPLACE FUNCTION kov_cloud.refresh_sale_lines(p_lines text[], p_sales text[]) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  DELETE FROM kov_cloud.sale_line WHERE line_uuid = ANY (p_lines) OR sale_uuid = ANY (p_sales);
  INSERT INTO kov_cloud.sale_line (line_uuid, sale_uuid, store_uuid, sale_date, sale_branch_uuid, branch_uuid,
                                   product_uuid, quantity, unit_cost_price, line_total, unit_price, discount)
  SELECT l.uuid, l.sale_uuid, l.store_uuid, s.sale_date, s.branch_uuid, l.branch_uuid, l.product_uuid,
         coalesce(l.quantity, 0)::float8, coalesce(l.unit_cost_price, 0), coalesce(l.line_total, 0),
         coalesce(l.unit_price, 0), coalesce(l.discount, 0)::float8
  FROM public.sale_item l JOIN public.sale s ON s.uuid = l.sale_uuid
  WHERE (l.uuid = ANY (p_lines) OR l.sale_uuid = ANY (p_sales))
    AND l.deleted IS NOT TRUE AND s.deleted IS NOT TRUE
    AND s.store_uuid IS NOT DISTINCT FROM l.store_uuid
  ON CONFLICT (line_uuid) DO NOTHING;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.refresh_sale_lines(text[], text[]) FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.sale_lines_of_changed_lines() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  PERFORM kov_cloud.refresh_sale_lines(ARRAY(SELECT uuid FROM kov_changed_lines), ARRAY[]::text[]);
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.sale_lines_of_changed_lines() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.sale_lines_of_changed_sales() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  PERFORM kov_cloud.refresh_sale_lines(ARRAY[]::text[], ARRAY(SELECT uuid FROM kov_changed_sales));
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.sale_lines_of_changed_sales() FROM PUBLIC;

-- Puts the triggers on and copies the stored lines, once both tables are registered. Idempotent.
CREATE OR REPLACE FUNCTION kov_cloud.install_sale_lines() RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  v_trigger record;
BEGIN
  IF (SELECT count(*) FROM kov_cloud.synced_table WHERE table_name IN ('sale', 'sale_item')) <> 2
     OR EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = to_regclass('public.sale_item')
                AND tgname = 'kov_sale_lines_insert') THEN
    RETURN;
  END IF;
  -- A schema whose tables lack a column copied here (a test's small one) gets nothing.
  IF (SELECT count(*) FROM pg_attribute a
      WHERE a.attnum > 0 AND NOT a.attisdropped
        AND ((a.attrelid = 'public.sale'::regclass
              AND a.attname IN ('uuid', 'store_uuid', 'branch_uuid', 'sale_date', 'deleted'))
             OR (a.attrelid = 'public.sale_item'::regclass
                 AND a.attname IN ('uuid', 'sale_uuid', 'store_uuid', 'branch_uuid', 'product_uuid', 'quantity',
                                   'unit_cost_price', 'line_total', 'unit_price', 'discount', 'deleted')))) <> 16 THEN
    RETURN;
  END IF;
  -- A row counts for the line (or sale) it is now and the one it was.
  FOR v_trigger IN
    SELECT * FROM (VALUES ('sale_item', 'kov_sale_lines', 'kov_changed_lines', 'sale_lines_of_changed_lines'),
                          ('sale', 'kov_sale_lines_of_sale', 'kov_changed_sales', 'sale_lines_of_changed_sales'))
      AS t(table_name, prefix, transition, function_name)
  LOOP
    EXECUTE format('CREATE TRIGGER %I AFTER INSERT ON public.%I REFERENCING NEW TABLE AS %I '
                   'FOR EACH STATEMENT EXECUTE FUNCTION kov_cloud.%I()',
                   v_trigger.prefix || '_insert', v_trigger.table_name, v_trigger.transition,
                   v_trigger.function_name);
    EXECUTE format('CREATE TRIGGER %I AFTER UPDATE ON public.%I REFERENCING NEW TABLE AS %I '
                   'FOR EACH STATEMENT EXECUTE FUNCTION kov_cloud.%I()',
                   v_trigger.prefix || '_update_new', v_trigger.table_name, v_trigger.transition,
                   v_trigger.function_name);
    EXECUTE format('CREATE TRIGGER %I AFTER UPDATE ON public.%I REFERENCING OLD TABLE AS %I '
                   'FOR EACH STATEMENT EXECUTE FUNCTION kov_cloud.%I()',
                   v_trigger.prefix || '_update_old', v_trigger.table_name, v_trigger.transition,
                   v_trigger.function_name);
    EXECUTE format('CREATE TRIGGER %I AFTER DELETE ON public.%I REFERENCING OLD TABLE AS %I '
                   'FOR EACH STATEMENT EXECUTE FUNCTION kov_cloud.%I()',
                   v_trigger.prefix || '_delete', v_trigger.table_name, v_trigger.transition,
                   v_trigger.function_name);
  END LOOP;
  -- Lines stored before the triggers were there.
  INSERT INTO kov_cloud.sale_line (line_uuid, sale_uuid, store_uuid, sale_date, sale_branch_uuid, branch_uuid,
                                   product_uuid, quantity, unit_cost_price, line_total, unit_price, discount)
  SELECT l.uuid, l.sale_uuid, l.store_uuid, s.sale_date, s.branch_uuid, l.branch_uuid, l.product_uuid,
         coalesce(l.quantity, 0)::float8, coalesce(l.unit_cost_price, 0), coalesce(l.line_total, 0),
         coalesce(l.unit_price, 0), coalesce(l.discount, 0)::float8
  FROM public.sale_item l JOIN public.sale s ON s.uuid = l.sale_uuid
  WHERE l.deleted IS NOT TRUE AND s.deleted IS NOT TRUE AND s.store_uuid IS NOT DISTINCT FROM l.store_uuid
  ON CONFLICT (line_uuid) DO NOTHING;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.install_sale_lines() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_sale_lines_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM kov_cloud.install_sale_lines();
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_sale_lines ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_sale_lines AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_sale_lines_on_registration();

-- Tables registered before this file ran get the triggers now.
SELECT kov_cloud.install_sale_lines();
