-- Who owns a store is the cloud's to say.
--
-- `store.owner_id` grants rights beyond the store: a portal key of that owner reaches every store the
-- owner owns (kov_cloud.portal_stores), get_owner_context mints keys for them, and a row of the store may
-- name the owner's account (the owner exception of the reference check). A store's own keys must
-- therefore never write it: a till that could name another owner on its store row would have the cloud
-- mint portal keys in that owner's name, and with them reach the owner's other stores.
--
-- So the column is written only by the writers that know who the owner is: the service role (the cloud
-- service, after a sign-in it checked), the registration and onboarding functions (which run as the
-- database's owner and make the owner's account and store together), and a portal key's store creation,
-- which names the owner the key proves. Any other write keeps what the cloud holds, quietly: a till pushes
-- its whole store row, and a copy that does not know its owner yet (a till enrolled into a store, before
-- its first pull) must not leave a change the cloud refuses for ever.

-- The owner the cloud holds for a store, and whether it holds the store at all; with its owner's rights,
-- since the caller's policies may hide the row (a portal creating a store under a uuid already taken).
CREATE OR REPLACE FUNCTION kov_cloud.stored_store_owner(p_store_uuid text, OUT found boolean, OUT owner_id text)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  SELECT true, s.owner_id INTO found, owner_id FROM public.store s WHERE s.uuid = p_store_uuid;
  found := coalesce(found, false);
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.stored_store_owner(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION kov_cloud.stored_store_owner(text) TO kov_anon;

-- With the caller's rights, so that current_user tells the publishable key's requests (kov_anon) from the
-- service role and from the server functions running as the database's owner.
CREATE OR REPLACE FUNCTION kov_cloud.keep_store_owner() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  v_stored record;
BEGIN
  IF current_user <> 'kov_anon' THEN
    RETURN NEW;
  END IF;
  IF TG_OP = 'UPDATE' THEN
    NEW.owner_id := OLD.owner_id;
    RETURN NEW;
  END IF;
  -- An insert of a store the cloud holds becomes an update of it (or is refused): the proposed row
  -- carries the stored owner, so that the policies judge it by the owner the cloud knows.
  v_stored := kov_cloud.stored_store_owner(NEW.uuid);
  IF v_stored.found THEN
    NEW.owner_id := v_stored.owner_id;
  ELSE
    -- a new store: the owner a portal key proves, none for anyone else
    NEW.owner_id := kov_cloud.portal_owner();
  END IF;
  RETURN NEW;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.keep_store_owner() FROM PUBLIC;

-- The store table comes with the schema file, loaded after this one: the trigger goes on when the schema
-- registers it (or now, on a cloud that has it already). Triggers of one event run in name order: this
-- one after the portal's row stamp (which fills a partial portal upsert from the stored row) and before
-- the arrival stamp (so that a kept owner is no change a till must pull).
CREATE OR REPLACE FUNCTION kov_cloud.install_store_owner() RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  IF to_regclass('public.store') IS NULL OR NOT EXISTS (
       SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('public.store') AND attname = 'owner_id'
         AND attnum > 0 AND NOT attisdropped) THEN
    RETURN;
  END IF;
  CREATE OR REPLACE TRIGGER kov_retain_store_owner BEFORE INSERT OR UPDATE ON public.store
    FOR EACH ROW EXECUTE FUNCTION kov_cloud.keep_store_owner();
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.install_store_owner() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_store_owner_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM kov_cloud.install_store_owner();
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_store_owner ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_store_owner AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW WHEN (NEW.table_name = 'store')
  EXECUTE FUNCTION kov_cloud.install_store_owner_on_registration();
SELECT kov_cloud.install_store_owner();
