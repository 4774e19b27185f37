-- No row of one store may point at a row of another.
--
-- A foreign key checks that its parent exists, and it checks that with its own rights, past the tenant
-- policies: a till of store A could otherwise write a product whose category is store B's, a sale line
-- of B's sale, or a movement of B's product (and so move B's stock). The policies cannot see it either,
-- since the row itself is A's. So every reference between two synchronised tables is checked here:
-- the parent the row names must be of the row's own store. A row that names another store's row is
-- refused exactly as the foreign key refuses a row naming a uuid no store holds (23503, with the key's
-- own message and detail), whoever writes it (REST, sync_bulk_upsert, a server function): for the row's
-- store the parent does not exist, and a different answer would tell it which uuids other stores hold.
-- A till then keeps the row as it keeps any row whose parent has not reached the cloud yet.
--
-- One kind of row is shared between stores: an owner's user account belongs to one store and acts in
-- every store the owner owns (`store.owner_id`), so a row may name the user who owns the row's store.
-- The exception trusts `store.owner_id` because no store's key writes it (45_store_owner.sql).
--
-- The list is read from the catalogue, not written by hand: each foreign key of a registered table to a
-- registered table, except the one that names the row's own store (its tenant column itself). It is
-- worked out when a table is registered, for that table and for the registered tables that point at it.

CREATE TABLE IF NOT EXISTS kov_cloud.store_reference (
  table_name text NOT NULL,
  column_name text NOT NULL,
  parent_table text NOT NULL,
  parent_column text NOT NULL,
  constraint_name text NOT NULL,  -- the foreign key's, which its refusal names
  PRIMARY KEY (table_name, column_name, parent_table, parent_column)
);
GRANT SELECT ON kov_cloud.store_reference TO kov_service;

-- Runs after each statement that writes the table, over the rows it wrote; a missing parent has been
-- refused by the foreign key before this runs. With its owner's rights, since the parents that matter
-- are the very rows the caller's policies hide. Parents or rows without a store are not another
-- store's and pass.
CREATE OR REPLACE FUNCTION kov_cloud.refuse_foreign_store_references() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_tenant text;
  v_ref record;
  v_value text;
  v_owner text := '';
BEGIN
  SELECT tenant_column INTO v_tenant FROM kov_cloud.synced_table WHERE table_name = TG_TABLE_NAME;
  IF EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('public.store') AND attname = 'owner_id'
             AND attnum > 0 AND NOT attisdropped) THEN
    v_owner := format(' AND NOT EXISTS (SELECT 1 FROM public.store s WHERE s.uuid = n.%I AND s.owner_id = p.uuid)',
                      v_tenant);
  END IF;
  FOR v_ref IN
    SELECT r.column_name, r.parent_table, r.parent_column, r.constraint_name, s.tenant_column AS parent_tenant
    FROM kov_cloud.store_reference r JOIN kov_cloud.synced_table s ON s.table_name = r.parent_table
    WHERE r.table_name = TG_TABLE_NAME
    ORDER BY r.column_name, r.parent_table
  LOOP
    EXECUTE format('SELECT n.%I::text FROM kov_written_rows n JOIN public.%I p ON p.%I = n.%I '
                   'WHERE p.%I <> n.%I%s LIMIT 1',
                   v_ref.column_name, v_ref.parent_table, v_ref.parent_column, v_ref.column_name,
                   v_ref.parent_tenant, v_tenant,
                   CASE WHEN v_ref.parent_table = 'user' AND v_ref.parent_column = 'uuid' THEN v_owner ELSE '' END)
      INTO v_value;
    IF v_value IS NOT NULL THEN
      -- PostgreSQL's own words for a missing parent, field for field. It names the key only to a writer
      -- the table's row-level security does not apply to: here, any but the publishable key's role
      -- (inside this function current_user is its owner, so the request's role is read).
      RAISE EXCEPTION 'insert or update on table "%" violates foreign key constraint "%"', TG_TABLE_NAME,
                      v_ref.constraint_name
        USING ERRCODE = '23503',
              DETAIL = CASE WHEN coalesce(current_setting('role', true) = 'kov_anon', false)
                            THEN format('Key is not present in table "%s".', v_ref.parent_table)
                            ELSE format('Key (%s)=(%s) is not present in table "%s".', v_ref.column_name,
                                        v_value, v_ref.parent_table) END,
              SCHEMA = TG_TABLE_SCHEMA, TABLE = TG_TABLE_NAME, CONSTRAINT = v_ref.constraint_name;
    END IF;
  END LOOP;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.refuse_foreign_store_references() FROM PUBLIC;

-- The references of one registered table, and its triggers (none when it has no reference to check).
-- Idempotent.
CREATE OR REPLACE FUNCTION kov_cloud.install_store_references(p_table text) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  v_rel regclass := to_regclass(format('public.%I', p_table));
  v_event text;
BEGIN
  IF v_rel IS NULL OR NOT EXISTS (SELECT 1 FROM kov_cloud.synced_table WHERE table_name = p_table) THEN
    RETURN;
  END IF;
  DELETE FROM kov_cloud.store_reference WHERE table_name = p_table;
  INSERT INTO kov_cloud.store_reference (table_name, column_name, parent_table, parent_column, constraint_name)
  SELECT DISTINCT ON (a.attname, pr.relname, pa.attname) p_table, a.attname, pr.relname, pa.attname, c.conname
  FROM pg_constraint c
  JOIN pg_class pr ON pr.oid = c.confrelid
  JOIN pg_namespace pn ON pn.oid = pr.relnamespace AND pn.nspname = 'public'
  JOIN kov_cloud.synced_table parent ON parent.table_name = pr.relname
  JOIN kov_cloud.synced_table child ON child.table_name = p_table
  JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
  JOIN pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = c.confkey[1]
  WHERE c.conrelid = v_rel AND c.contype = 'f' AND cardinality(c.conkey) = 1
    -- the row's own store: the tenant policy has checked it already
    AND NOT (a.attname = child.tenant_column AND pa.attname = parent.tenant_column)
  ORDER BY a.attname, pr.relname, pa.attname, c.conname;
  FOREACH v_event IN ARRAY ARRAY['insert', 'update'] LOOP
    IF EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = v_rel AND tgname = 'kov_store_references_' || v_event) THEN
      EXECUTE format('DROP TRIGGER %I ON public.%I', 'kov_store_references_' || v_event, p_table);
    END IF;
    IF EXISTS (SELECT 1 FROM kov_cloud.store_reference WHERE table_name = p_table) THEN
      EXECUTE format('CREATE TRIGGER %I AFTER %s ON public.%I REFERENCING NEW TABLE AS kov_written_rows '
                     'FOR EACH STATEMENT EXECUTE FUNCTION kov_cloud.refuse_foreign_store_references()',
                     'kov_store_references_' || v_event, upper(v_event), p_table);
    END IF;
  END LOOP;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.install_store_references(text) FROM PUBLIC;

-- A newly registered table, and the tables registered before it that point at it.
CREATE OR REPLACE FUNCTION kov_cloud.install_store_references_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  v_table text;
BEGIN
  PERFORM kov_cloud.install_store_references(NEW.table_name);
  FOR v_table IN
    SELECT DISTINCT cr.relname
    FROM pg_constraint c
    JOIN pg_class cr ON cr.oid = c.conrelid
    JOIN pg_namespace cn ON cn.oid = cr.relnamespace AND cn.nspname = 'public'
    WHERE c.contype = 'f' AND c.confrelid = to_regclass(format('public.%I', NEW.table_name))
      AND cr.relname <> NEW.table_name
  LOOP
    PERFORM kov_cloud.install_store_references(v_table);
  END LOOP;
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_store_references ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_store_references AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_store_references_on_registration();

-- Tables registered before this file ran get theirs now.
SELECT kov_cloud.install_store_references(table_name) FROM kov_cloud.synced_table;
