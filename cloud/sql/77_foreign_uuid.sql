-- A row of another store cannot be probed by its uuid.
--
-- The policies hide another store's rows from a read, which then answers as for a row that does not
-- exist. A write naming such a row's uuid would still tell them apart: a plain insert fails on the unique
-- key (23505), an upsert skips the row or fails by the row-security check depending on the stored stamp
-- (sync_bulk_upsert answered `stale` for an older push, 42501 for a newer one), so a store could learn
-- that a uuid exists elsewhere and, by bracketing stamps, when it last changed. So every insert (and
-- every change of a row's uuid) through the publishable key is checked first: a uuid held by a row
-- outside the caller's stores is refused with the row-security refusal (42501), before any unique key,
-- conflict clause or stamp comparison is reached, whatever the stamp and the write path.
--
-- The service role and the server functions that run as the database's owner are not checked: they are
-- not confined to a store.

-- Whether the table holds a row with that uuid that the request may not write: a row of another store,
-- or any row when the request proved no store. With its owner's rights, since the caller's policies
-- hide exactly those rows; it answers no more than the refusal itself tells.
CREATE OR REPLACE FUNCTION kov_cloud.is_foreign_row(p_table text, p_tenant_column text, p_uuid text)
RETURNS boolean
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_found boolean;
  v_store text;
BEGIN
  EXECUTE format('SELECT true, t.%I::text FROM public.%I t WHERE t.uuid = $1', p_tenant_column, p_table)
    INTO v_found, v_store USING p_uuid;
  IF v_found IS NULL THEN
    RETURN false;
  END IF;
  IF v_store IS NOT NULL AND v_store = kov_cloud.request_store() THEN
    RETURN false;
  END IF;
  RETURN NOT coalesce(v_store IN (SELECT kov_cloud.portal_stores()), false);
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.is_foreign_row(text, text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION kov_cloud.is_foreign_row(text, text, text) TO kov_anon;

-- With the caller's rights, so that current_user tells the publishable key's requests apart. The tenant
-- column comes as the trigger's argument.
CREATE OR REPLACE FUNCTION kov_cloud.refuse_foreign_uuid() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF current_user = 'kov_anon' THEN
    IF kov_cloud.is_foreign_row(TG_TABLE_NAME, TG_ARGV[0], NEW.uuid::text) THEN
      RAISE EXCEPTION 'new row violates row-level security policy for table "%"', TG_TABLE_NAME
        USING ERRCODE = '42501';
    END IF;
  END IF;
  RETURN NEW;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.refuse_foreign_uuid() FROM PUBLIC;

-- The two triggers of one synchronised table. Idempotent.
CREATE OR REPLACE FUNCTION kov_cloud.install_foreign_uuid(p_table text, p_tenant_column text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  IF to_regclass(format('public.%I', p_table)) IS NULL THEN
    RETURN;
  END IF;
  EXECUTE format('CREATE OR REPLACE TRIGGER kov_foreign_uuid BEFORE INSERT ON public.%I '
                 'FOR EACH ROW EXECUTE FUNCTION kov_cloud.refuse_foreign_uuid(%L)', p_table, p_tenant_column);
  EXECUTE format('CREATE OR REPLACE TRIGGER kov_foreign_uuid_change BEFORE UPDATE OF uuid ON public.%I '
                 'FOR EACH ROW WHEN (OLD.uuid IS DISTINCT FROM NEW.uuid) '
                 'EXECUTE FUNCTION kov_cloud.refuse_foreign_uuid(%L)', p_table, p_tenant_column);
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.install_foreign_uuid(text, text) FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_foreign_uuid_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM kov_cloud.install_foreign_uuid(NEW.table_name, NEW.tenant_column);
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_foreign_uuid ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_foreign_uuid AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_foreign_uuid_on_registration();

-- Tables registered before this file ran get theirs now.
SELECT kov_cloud.install_foreign_uuid(table_name, tenant_column) FROM kov_cloud.synced_table;
