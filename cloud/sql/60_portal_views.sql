-- Indexes of the owner portal's data views, which read a store's figures from the cloud alone:
--   sale_item (store_uuid, sale_uuid): the lines of the sales of a period, read by their sales' uuids a
--     slice at a time; without it each slice walks every line of the store.
--   sale (store_uuid, sale_date): the sales of a period of a store (the index on sale_date alone holds
--     every store's sales of that period), with what the period's figures read of each sale, so that
--     they are summed from the index alone.
-- The tills read by store and time; these indexes serve the portal.
--
-- The cloud tables come with the schema file, loaded after this one: each index goes on when the schema
-- registers its table. A schema without a table or one of its columns (a test's small one) gets none
-- of its indexes.

CREATE OR REPLACE FUNCTION kov_cloud.install_view_indexes(p_table text) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  v_index record;
BEGIN
  FOR v_index IN
    SELECT * FROM (VALUES
      ('sale_item', 'ix_sale_item_store_sale', ARRAY['store_uuid', 'sale_uuid'], ARRAY[]::text[]),
      ('sale', 'ix_sale_store_sale_date', ARRAY['store_uuid', 'sale_date'],
       ARRAY['deleted', 'total', 'branch_uuid', 'payment_mode'])
    ) AS i(table_name, index_name, columns, included)
    WHERE i.table_name = p_table
  LOOP
    IF (SELECT count(*) FROM pg_attribute a
        WHERE a.attrelid = to_regclass(format('public.%I', p_table)) AND a.attnum > 0
          AND NOT a.attisdropped AND a.attname = ANY (v_index.columns || v_index.included))
       = cardinality(v_index.columns || v_index.included) THEN
      EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON public.%I (%s)%s', v_index.index_name, p_table,
                     (SELECT string_agg(format('%I', c), ', ') FROM unnest(v_index.columns) AS c),
                     CASE WHEN cardinality(v_index.included) = 0 THEN ''
                          ELSE format(' INCLUDE (%s)', (SELECT string_agg(format('%I', c), ', ')
                                                        FROM unnest(v_index.included) AS c)) END);
    END IF;
  END LOOP;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.install_view_indexes(text) FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_view_indexes_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM kov_cloud.install_view_indexes(NEW.table_name);
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_view_indexes ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_view_indexes AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_view_indexes_on_registration();

-- Tables registered before this file ran get their indexes now.
SELECT kov_cloud.install_view_indexes(table_name) FROM kov_cloud.synced_table;
