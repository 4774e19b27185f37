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
-- not confined to a store. The check answers no more than the refusal itself tells.

-- Whether a row of the request's store (or, for a portal key, of its owner's stores) may hold that
-- tenant value; a stored row without a store is nobody's.
CREATE OR REPLACE FUNCTION kov_cloud.is_request_store(p_store text) RETURNS boolean
LANGUAGE sql STABLE AS $$
  SELECT coalesce(p_store = kov_cloud.request_store(), false)
         OR coalesce(p_store IN (SELECT kov_cloud.portal_stores()), false)
$$;
GRANT EXECUTE ON FUNCTION kov_cloud.is_request_store(text) TO kov_anon, kov_service;

-- The check of one table: a function of its own, so that its look-up by uuid is planned once per
-- connection rather than once per row. With its owner's rights, since the caller's policies hide exactly
-- the rows it looks for; the trigger calls it only for the publishable key's requests. Idempotent.
CREATE OR REPLACE FUNCTION kov_cloud.install_foreign_uuid(p_table text, p_tenant_column text) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  v_check text := 'refuse_foreign_uuid_' || p_table;
BEGIN
  IF to_regclass(format('public.%I', p_table)) IS NULL THEN
    RETURN;
  END IF;
  EXECUTE format($f$
    CREATE OR REPLACE FUNCTION kov_cloud.%1$I() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $body$
    DECLARE
      v_store text;
    BEGIN
      SELECT t.%3$I::text INTO v_store FROM public.%2$I t WHERE t.uuid = NEW.uuid;
      IF FOUND AND kov_cloud.is_request_store(v_store) IS NOT TRUE THEN
        RAISE EXCEPTION 'new row violates row-level security policy for table "%%"', TG_TABLE_NAME
          USING ERRCODE = '42501';
      END IF;
      RETURN NEW;
    END
    $body$
  $f$, v_check, p_table, p_tenant_column);
  EXECUTE format('REVOKE EXECUTE ON FUNCTION kov_cloud.%I() FROM PUBLIC', v_check);
  EXECUTE format('CREATE OR REPLACE TRIGGER kov_foreign_uuid BEFORE INSERT ON public.%I FOR EACH ROW '
                 'WHEN (current_user = ''kov_anon'') EXECUTE FUNCTION kov_cloud.%I()', p_table, v_check);
  EXECUTE format('CREATE OR REPLACE TRIGGER kov_foreign_uuid_change BEFORE UPDATE OF uuid ON public.%I '
                 'FOR EACH ROW WHEN (current_user = ''kov_anon'' AND OLD.uuid IS DISTINCT FROM NEW.uuid) '
                 'EXECUTE FUNCTION kov_cloud.%I()', p_table, v_check);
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
