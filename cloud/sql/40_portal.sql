-- The owner portal's side of the cloud: what a portal key proves, the rows a portal request may reach
-- beyond its active store, the portal's event log, enrolment codes written by the portal, and the
-- functions the portal calls (get_owner_context, register_owner).
--
-- A portal request carries x-owner-uuid, x-store-uuid and, as x-device-key, a portal key that
-- kov_cloud.authorise_request() checked against kov_cloud.portal_key: it then proved a store and no
-- device. Such a request may reach every live store of its owner (a key issued for one store of an
-- owner proves the owner), and the rows of those stores in the tables the portal manages. A till's
-- device key keeps proving its own store only.
--
-- The cloud tables themselves come with the schema file, loaded after this one: the policies and
-- triggers on them are installed when the schema registers the last table they need (see the end).

-- True when the request proved a store with a portal key (a device key also names its device).
CREATE OR REPLACE FUNCTION kov_cloud.request_is_portal() RETURNS boolean
LANGUAGE sql STABLE AS $$
  SELECT kov_cloud.request_store() IS NOT NULL AND kov_cloud.request_device() IS NULL
$$;

-- The owner a portal request proved, or null for any other request.
CREATE OR REPLACE FUNCTION kov_cloud.portal_owner() RETURNS text
LANGUAGE sql STABLE AS $$
  SELECT CASE WHEN kov_cloud.request_is_portal() THEN kov_cloud.header('x-owner-uuid') END
$$;

-- The stores a portal request may reach: the store it proved and every live store of its owner. It
-- trusts the portal key (minted only by get_owner_context, onboarding and the service role, each for a
-- caller that speaks for the owner) and `store.owner_id` (written only by the writers that know the
-- owner, 45_store_owner.sql). Runs with its owner's rights so that a policy on the store table can call
-- it without recursion.
CREATE OR REPLACE FUNCTION kov_cloud.portal_stores() RETURNS SETOF text
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF NOT kov_cloud.request_is_portal() THEN
    RETURN;
  END IF;
  RETURN NEXT kov_cloud.request_store();
  IF to_regclass('public.store') IS NOT NULL THEN
    RETURN QUERY EXECUTE 'SELECT s.uuid::text FROM public.store s '
                         'WHERE s.owner_id = $1 AND s.deleted IS NOT TRUE'
      USING kov_cloud.portal_owner();
  END IF;
END
$$;

GRANT EXECUTE ON FUNCTION kov_cloud.request_is_portal(), kov_cloud.portal_owner(), kov_cloud.portal_stores()
  TO kov_anon, kov_service;

-- The portal's event log: one row per owner action, read back newest first by the portal's logs page.
CREATE TABLE IF NOT EXISTS public.log (
  uuid text PRIMARY KEY,
  message text,
  store_uuid text NOT NULL,
  "timestamp" timestamptz NOT NULL DEFAULT now(),
  last_updated timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS ix_log_store_timestamp ON public.log (store_uuid, "timestamp");
ALTER TABLE public.log ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.log FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS kov_portal ON public.log;
CREATE POLICY kov_portal ON public.log TO kov_anon
  USING (store_uuid IN (SELECT kov_cloud.portal_stores()))
  WITH CHECK (store_uuid IN (SELECT kov_cloud.portal_stores()));
GRANT SELECT, INSERT, UPDATE ON public.log TO kov_anon;
GRANT SELECT, INSERT, UPDATE, DELETE ON public.log TO kov_service;

-- Enrolment codes as the portal writes them: a label for the till and a change stamp. Only portal
-- requests reach them; the enrolment function reads them with its owner's rights, and no till ever
-- sees another till's pending code.
ALTER TABLE public.device_activation ADD COLUMN IF NOT EXISTS device_label text;
ALTER TABLE public.device_activation ADD COLUMN IF NOT EXISTS last_updated timestamptz DEFAULT now();
ALTER TABLE public.device_activation ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS kov_portal ON public.device_activation;
CREATE POLICY kov_portal ON public.device_activation TO kov_anon
  USING (store_uuid IN (SELECT kov_cloud.portal_stores()))
  WITH CHECK (store_uuid IN (SELECT kov_cloud.portal_stores()));
GRANT SELECT, INSERT, UPDATE ON public.device_activation TO kov_anon;

-- Rows the portal creates carry only the fields its forms know: the cloud fills the key, the clocks
-- and the sync fields a till's rows always carry. A portal change to an existing row is often a merge
-- upsert of a few fields; PostgreSQL checks the proposed row's NOT NULL columns and row-level policies
-- before it finds the conflict, so those columns and the row's tenant columns are taken from the
-- stored row (one the request can see). A portal change moves last_updated forward, so that the tills
-- of the store pull it.
CREATE OR REPLACE FUNCTION kov_cloud.portal_row_stamp() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  v_old jsonb;
  v_new jsonb;
  v_fill jsonb;
BEGIN
  IF TG_OP = 'INSERT' THEN
    IF NEW.uuid IS NOT NULL AND kov_cloud.request_is_portal() THEN
      EXECUTE format('SELECT to_jsonb(t) FROM %s t WHERE t.uuid = $1', TG_RELID::regclass) INTO v_old
        USING NEW.uuid;
      IF v_old IS NOT NULL THEN
        v_new := to_jsonb(NEW);
        SELECT jsonb_object_agg(a.attname, v_old -> a.attname) INTO v_fill
        FROM pg_attribute a
        WHERE a.attrelid = TG_RELID AND a.attnum > 0 AND NOT a.attisdropped
          AND (a.attnotnull OR a.attname IN ('store_uuid', 'owner_id'))
          AND (v_new -> a.attname) = 'null'::jsonb;
        IF v_fill IS NOT NULL THEN
          NEW := jsonb_populate_record(NEW, v_fill);
        END IF;
      END IF;
    END IF;
    NEW.uuid := coalesce(NEW.uuid, gen_random_uuid()::text);
    NEW.created_at := coalesce(NEW.created_at, kov_cloud.server_now());
    NEW.last_updated := coalesce(NEW.last_updated, NEW.created_at);
    NEW.vector_clock := coalesce(NEW.vector_clock, '{}'::jsonb);
    NEW.deleted := coalesce(NEW.deleted, false);
  ELSIF kov_cloud.request_is_portal() AND NEW.last_updated IS NOT DISTINCT FROM OLD.last_updated
        AND NEW IS DISTINCT FROM OLD THEN
    NEW.last_updated := greatest(kov_cloud.server_now(), OLD.last_updated + interval '1 microsecond');
  END IF;
  RETURN NEW;
END
$$;

-- The portal's policies and stamps on the cloud tables it manages. Idempotent.
CREATE OR REPLACE FUNCTION kov_cloud.install_portal_policies() RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  v_table text;
BEGIN
  -- An owner reaches every live store they own, and may create stores under their own name.
  DROP POLICY IF EXISTS kov_portal ON public.store;
  CREATE POLICY kov_portal ON public.store TO kov_anon
    USING (owner_id = kov_cloud.portal_owner()) WITH CHECK (owner_id = kov_cloud.portal_owner());
  FOREACH v_table IN ARRAY ARRAY['branch', 'settings', 'device_registry', 'user'] LOOP
    EXECUTE format('DROP POLICY IF EXISTS kov_portal ON public.%I', v_table);
    EXECUTE format('CREATE POLICY kov_portal ON public.%I TO kov_anon '
                   'USING (store_uuid IN (SELECT kov_cloud.portal_stores())) '
                   'WITH CHECK (store_uuid IN (SELECT kov_cloud.portal_stores()))', v_table);
  END LOOP;
  FOREACH v_table IN ARRAY ARRAY['store', 'branch', 'settings', 'device_registry', 'user'] LOOP
    EXECUTE format('DROP TRIGGER IF EXISTS kov_portal_row_stamp ON public.%I', v_table);
    EXECUTE format('CREATE TRIGGER kov_portal_row_stamp BEFORE INSERT OR UPDATE ON public.%I '
                   'FOR EACH ROW EXECUTE FUNCTION kov_cloud.portal_row_stamp()', v_table);
  END LOOP;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.install_portal_policies() FROM PUBLIC;

-- The schema file registers its tables one by one; once the last table the portal manages is there,
-- its policies go on. A schema without these tables (a test's small one) gets none.
CREATE OR REPLACE FUNCTION kov_cloud.install_portal_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF (SELECT count(*) FROM kov_cloud.synced_table
      WHERE table_name IN ('store', 'branch', 'settings', 'device_registry', 'user')) = 5
     AND NOT EXISTS (SELECT 1 FROM pg_policy WHERE polrelid = 'public.store'::regclass
                     AND polname = 'kov_portal') THEN
    PERFORM kov_cloud.install_portal_policies();
  END IF;
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_portal ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_portal AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_portal_on_registration();

-- Mints a portal key of the user for each store and answers [{store_uuid, portal_key}]. Keys are kept
-- as digests only, so every call mints new ones.
CREATE OR REPLACE FUNCTION kov_cloud.mint_portal_keys(p_user_uuid text, p_stores text[]) RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_store text;
  v_key text;
  v_out jsonb := '[]'::jsonb;
BEGIN
  FOREACH v_store IN ARRAY coalesce(p_stores, ARRAY[]::text[]) LOOP
    v_key := 'pk_' || encode(kov_cloud.gen_random_bytes(32), 'hex');
    INSERT INTO kov_cloud.portal_key (key_digest, owner_uuid, store_uuid)
    VALUES (kov_cloud.key_digest(v_key), p_user_uuid, v_store);
    v_out := v_out || jsonb_build_array(jsonb_build_object('store_uuid', v_store, 'portal_key', v_key));
  END LOOP;
  RETURN v_out;
END
$$;

-- The stores a user may work on in the portal: the live stores they own (by `store.owner_id`, which no
-- store's key writes), and the store their own live, active, unblocked owner or admin account belongs to
-- (an account's row is written only within its store: the tenant policies keep `store_uuid` to the
-- store the writer proves, and its uuid cannot be taken over from another store).
CREATE OR REPLACE FUNCTION kov_cloud.portal_stores_of(p_user_uuid text) RETURNS text[]
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN (SELECT coalesce(array_agg(DISTINCT s.uuid::text), ARRAY[]::text[])
          FROM public.store s
          WHERE s.deleted IS NOT TRUE
            AND (s.owner_id = p_user_uuid
                 OR s.uuid IN (SELECT u.store_uuid FROM public."user" u
                               WHERE u.uuid = p_user_uuid AND u.deleted IS NOT TRUE AND u.active IS TRUE
                                 AND u.blocked IS NOT TRUE AND u.role IN ('owner', 'admin'))));
END
$$;

GRANT EXECUTE ON FUNCTION kov_cloud.mint_portal_keys(text, text[]), kov_cloud.portal_stores_of(text)
  TO kov_anon, kov_service;

-- The stores of an owner (or admin) with a fresh portal key for each: [{store_uuid, portal_key}]. It
-- answers only a caller that already speaks for the user:
--   the service role (the cloud service, after it checked the user's password at sign-in): every store
--     the user may work on;
--   a portal request of that owner: every store the user may work on (a key of one store proves the
--     owner, and a store the owner created since gets its key this way);
--   a till's device key: the till's own store, when the user owns it (as the cloud records it, never as
--     the till says) or is an active owner or admin account of that store; a till signs its own
--     accounts in.
-- Anyone else gets an empty list. Runs with the caller's rights, so that it sees who is calling.
CREATE OR REPLACE FUNCTION public.get_owner_context(p_owner_uuid text) RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_stores text[];
BEGIN
  IF coalesce(p_owner_uuid, '') = '' THEN
    RETURN '[]'::jsonb;
  END IF;
  v_stores := kov_cloud.portal_stores_of(p_owner_uuid);
  IF current_user = 'kov_service' THEN
    NULL;
  ELSIF kov_cloud.request_is_portal() AND kov_cloud.portal_owner() = p_owner_uuid THEN
    NULL;
  ELSIF kov_cloud.request_store() IS NOT NULL AND kov_cloud.request_device() IS NOT NULL
        AND kov_cloud.request_store() = ANY (v_stores) THEN
    v_stores := ARRAY[kov_cloud.request_store()];
  ELSE
    RETURN '[]'::jsonb;
  END IF;
  RETURN kov_cloud.mint_portal_keys(p_owner_uuid, v_stores);
END
$$;

-- Makes sure the signed-in portal user exists in the cloud as an owner before they create a store. Only
-- the service role and a portal key of that very user may ask, and anyone else is refused before
-- anything is looked up, so that a stranger learns nothing of which accounts or names exist. A user that
-- exists is left as it is; a new one is made. Refuses USERNAME_TAKEN when another user holds the name.
-- With its owner's rights; who is asking is worked out here from the request's role and proof, never
-- taken from an argument, and a proof that cannot be worked out (no portal key: no owner) is no proof.
DROP FUNCTION IF EXISTS kov_cloud.register_owner_row(text, text, text, text, text, boolean);
CREATE OR REPLACE FUNCTION public.register_owner(p_user_uuid text, p_username text, p_name text DEFAULT NULL,
                                                 p_email text DEFAULT NULL, p_password_hash text DEFAULT NULL)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_now timestamptz := kov_cloud.server_now();
BEGIN
  -- The request's role as the gateway set it: inside this function current_user is its owner.
  IF NOT (coalesce(current_setting('role', true) = 'kov_service', false)
          OR coalesce(kov_cloud.portal_owner() = p_user_uuid, false)) THEN
    RAISE EXCEPTION 'OWNER_NOT_FOUND' USING ERRCODE = '42501';
  END IF;
  IF coalesce(p_user_uuid, '') = '' OR coalesce(p_username, '') = '' THEN
    RAISE EXCEPTION 'register_owner: missing arguments' USING ERRCODE = '22023';
  END IF;
  IF EXISTS (SELECT 1 FROM public."user" WHERE uuid = p_user_uuid) THEN
    RETURN jsonb_build_object('user_uuid', p_user_uuid, 'created', false);
  END IF;
  IF EXISTS (SELECT 1 FROM public."user" WHERE username = p_username) THEN
    RAISE EXCEPTION 'USERNAME_TAKEN';
  END IF;
  INSERT INTO public."user" (uuid, created_at, last_updated, deleted, vector_clock, name, username, email,
                             password_hash, active, role, blocked)
  VALUES (p_user_uuid, v_now, v_now, false, '{}'::jsonb, coalesce(p_name, p_username), p_username,
          nullif(p_email, ''), coalesce(nullif(p_password_hash, ''), 'BOOTSTRAP'), true, 'owner', false);
  RETURN jsonb_build_object('user_uuid', p_user_uuid, 'created', true);
END
$$;

REVOKE EXECUTE ON FUNCTION public.get_owner_context(text),
  public.register_owner(text, text, text, text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.get_owner_context(text),
  public.register_owner(text, text, text, text, text) TO kov_anon, kov_service;
