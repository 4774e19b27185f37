-- Every live line of a live sale, beside its sale's date and branch: what the owner portal's figures of a
-- period add up. The lines themselves carry no date, so a period's lines were found by joining every
-- line of the store to its sale; a year of a busy store is some 200,000 lines, and that join alone cost
-- more than the page may take. Kept here, a period's lines are one range of one index.
--
-- Kept by triggers on both tables, in the statement that writes them (a push writes a table's batch in
-- one statement). A deleted line, or any line of a deleted sale, has no row. The triggers run with their
-- owner's rights and keep only rows whose line and sale belong to one store.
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

-- A written line is kept as it now stands when it and its sale are live and of one store, and dropped
-- otherwise; the statement's own rows carry the line, so only its sale is looked up. A sale whose date,
-- branch, store or deletion changes takes its lines along; any other change of a sale (a payment, say)
-- costs nothing here. A push of a batch thus costs an index probe or two a row, however many lines the
-- store holds.
CREATE OR REPLACE FUNCTION kov_cloud.sale_lines_of_written_lines() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF TG_OP = 'UPDATE' THEN
    DELETE FROM kov_cloud.sale_line t
    USING kov_written_lines c LEFT JOIN public.sale s ON s.uuid = c.sale_uuid
    WHERE t.line_uuid = c.uuid
      AND NOT (c.deleted IS NOT TRUE AND s.deleted IS NOT TRUE AND s.store_uuid IS NOT DISTINCT FROM c.store_uuid);
  END IF;
  INSERT INTO kov_cloud.sale_line AS t (line_uuid, sale_uuid, store_uuid, sale_date, sale_branch_uuid, branch_uuid,
                                        product_uuid, quantity, unit_cost_price, line_total, unit_price, discount)
  SELECT c.uuid, c.sale_uuid, c.store_uuid, s.sale_date, s.branch_uuid, c.branch_uuid, c.product_uuid,
         coalesce(c.quantity, 0)::float8, coalesce(c.unit_cost_price, 0), coalesce(c.line_total, 0),
         coalesce(c.unit_price, 0), coalesce(c.discount, 0)::float8
  FROM kov_written_lines c JOIN public.sale s ON s.uuid = c.sale_uuid
  WHERE c.deleted IS NOT TRUE AND s.deleted IS NOT TRUE AND s.store_uuid IS NOT DISTINCT FROM c.store_uuid
  ON CONFLICT (line_uuid) DO UPDATE
    SET sale_uuid = excluded.sale_uuid, store_uuid = excluded.store_uuid, sale_date = excluded.sale_date,
        sale_branch_uuid = excluded.sale_branch_uuid, branch_uuid = excluded.branch_uuid,
        product_uuid = excluded.product_uuid, quantity = excluded.quantity,
        unit_cost_price = excluded.unit_cost_price, line_total = excluded.line_total,
        unit_price = excluded.unit_price, discount = excluded.discount;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.sale_lines_of_written_lines() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.sale_lines_of_deleted_lines() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  DELETE FROM kov_cloud.sale_line t USING kov_removed_lines c WHERE t.line_uuid = c.uuid;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.sale_lines_of_deleted_lines() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.sale_lines_of_updated_sales() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_moved text[];
BEGIN
  v_moved := ARRAY(
    SELECT n.uuid FROM kov_sales_before o JOIN kov_sales_after n ON n.uuid = o.uuid
    WHERE n.sale_date IS DISTINCT FROM o.sale_date OR n.branch_uuid IS DISTINCT FROM o.branch_uuid
       OR n.store_uuid IS DISTINCT FROM o.store_uuid OR (n.deleted IS TRUE) IS DISTINCT FROM (o.deleted IS TRUE));
  IF cardinality(v_moved) = 0 THEN
    RETURN NULL;
  END IF;
  DELETE FROM kov_cloud.sale_line t USING unnest(v_moved) AS m(uuid) WHERE t.sale_uuid = m.uuid;
  INSERT INTO kov_cloud.sale_line (line_uuid, sale_uuid, store_uuid, sale_date, sale_branch_uuid, branch_uuid,
                                   product_uuid, quantity, unit_cost_price, line_total, unit_price, discount)
  SELECT l.uuid, l.sale_uuid, l.store_uuid, s.sale_date, s.branch_uuid, l.branch_uuid, l.product_uuid,
         coalesce(l.quantity, 0)::float8, coalesce(l.unit_cost_price, 0), coalesce(l.line_total, 0),
         coalesce(l.unit_price, 0), coalesce(l.discount, 0)::float8
  FROM unnest(v_moved) AS m(uuid)
  JOIN public.sale s ON s.uuid = m.uuid
  JOIN public.sale_item l ON l.store_uuid = s.store_uuid AND l.sale_uuid = s.uuid
  WHERE l.deleted IS NOT TRUE AND s.deleted IS NOT TRUE
  ON CONFLICT (line_uuid) DO NOTHING;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.sale_lines_of_updated_sales() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.sale_lines_of_deleted_sales() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  DELETE FROM kov_cloud.sale_line t USING kov_removed_sales c WHERE t.sale_uuid = c.uuid;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.sale_lines_of_deleted_sales() FROM PUBLIC;

-- Puts the triggers on and copies the stored lines, once both tables are registered. Idempotent.
CREATE OR REPLACE FUNCTION kov_cloud.install_sale_lines() RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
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
  -- A new sale has no lines yet: they are written after it, and their own trigger keeps them.
  CREATE TRIGGER kov_sale_lines_insert AFTER INSERT ON public.sale_item REFERENCING NEW TABLE AS kov_written_lines
    FOR EACH STATEMENT EXECUTE FUNCTION kov_cloud.sale_lines_of_written_lines();
  CREATE TRIGGER kov_sale_lines_update AFTER UPDATE ON public.sale_item REFERENCING NEW TABLE AS kov_written_lines
    FOR EACH STATEMENT EXECUTE FUNCTION kov_cloud.sale_lines_of_written_lines();
  CREATE TRIGGER kov_sale_lines_delete AFTER DELETE ON public.sale_item REFERENCING OLD TABLE AS kov_removed_lines
    FOR EACH STATEMENT EXECUTE FUNCTION kov_cloud.sale_lines_of_deleted_lines();
  CREATE TRIGGER kov_sale_lines_of_sale_update AFTER UPDATE ON public.sale
    REFERENCING OLD TABLE AS kov_sales_before NEW TABLE AS kov_sales_after
    FOR EACH STATEMENT EXECUTE FUNCTION kov_cloud.sale_lines_of_updated_sales();
  CREATE TRIGGER kov_sale_lines_of_sale_delete AFTER DELETE ON public.sale REFERENCING OLD TABLE AS kov_removed_sales
    FOR EACH STATEMENT EXECUTE FUNCTION kov_cloud.sale_lines_of_deleted_sales();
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
