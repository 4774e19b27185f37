-- Tenant context, stand-in settings and the registry of synchronised tables.
-- The gateway puts the request's headers into the transaction-local setting request.headers (a JSON
-- object with lower-case names) and then calls kov_cloud.authorise_request(), which decides what the
-- headers prove and records it in the settings kov.store_uuid and kov.device_uuid. Policies read those
-- only through kov_cloud.request_store() and kov_cloud.request_device(), never the raw headers.
CREATE SCHEMA IF NOT EXISTS kov_cloud;
GRANT USAGE ON SCHEMA kov_cloud TO kov_anon, kov_service;

-- Settings of the stand-in, changed by the test controls (through the service role) or by hand.
CREATE TABLE IF NOT EXISTS kov_cloud.config (
  key text PRIMARY KEY,
  value text NOT NULL
);
INSERT INTO kov_cloud.config (key, value) VALUES
  -- added to now() to give the server clock, so tests can move it
  ('clock_offset_seconds', '0'),
  -- how far a record's last_updated may run ahead of the server clock before it is refused as
  -- clock_skew; larger than the tills' own 120-second gate so that a till that passes its gate is
  -- never refused for the few seconds between stamping a record and pushing it
  ('clock_skew_allowance_seconds', '300'),
  -- how long one statement of a request may run (lock waits included) before PostgreSQL cancels it
  -- (57014, answered 504), as the hosted cloud limits its request roles: a request queued behind
  -- others fails there rather than waiting on; 0 for no limit
  ('statement_timeout_ms', '8000')
ON CONFLICT (key) DO NOTHING;
GRANT SELECT ON kov_cloud.config TO kov_anon;
GRANT SELECT, UPDATE ON kov_cloud.config TO kov_service;

-- The synchronised tables, in push order, and the column that names each row's store.
CREATE TABLE IF NOT EXISTS kov_cloud.synced_table (
  table_name text PRIMARY KEY,
  position integer NOT NULL,
  tenant_column text NOT NULL
);
GRANT SELECT ON kov_cloud.synced_table TO kov_anon, kov_service;

CREATE OR REPLACE FUNCTION kov_cloud.header(p_name text) RETURNS text
LANGUAGE sql STABLE AS $$
  SELECT nullif(nullif(current_setting('request.headers', true), '')::jsonb ->> lower(p_name), '')
$$;

-- Keys the owner portal holds for an owner's store. Only a digest is kept: unlike a till's device key,
-- which is synchronised data every till of the store holds, a portal key is known to the portal alone.
CREATE TABLE IF NOT EXISTS kov_cloud.portal_key (
  key_digest text PRIMARY KEY,
  owner_uuid text NOT NULL,
  store_uuid text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz
);

CREATE OR REPLACE FUNCTION kov_cloud.key_digest(p_key text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
  SELECT encode(sha256(convert_to(p_key, 'UTF8')), 'hex')
$$;

-- What the request's headers prove, worked out once per request by the gateway (as the request's role;
-- the function runs with its owner's rights to read the device registry and the portal keys):
--   'device'   x-device-key is the key of an active, unrevoked, live device of the store x-store-uuid
--   'portal'   x-device-key is a portal key of the owner x-owner-uuid for that store
--   'inactive' the key is a device key of that store, but the device is revoked, suspended or pending:
--              it may read its own device_registry row and nothing else
--   'unknown'  a key was sent that proves nothing for that store
--   'none'     no key was sent
-- The store (for 'device' and 'portal') goes to kov.store_uuid, the matched device to kov.device_uuid.
CREATE OR REPLACE FUNCTION kov_cloud.authorise_request() RETURNS text
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_store text := kov_cloud.header('x-store-uuid');
  v_key text := kov_cloud.header('x-device-key');
  v_owner text := kov_cloud.header('x-owner-uuid');
  v_device text;
  v_active boolean := false;
  v_kind text := 'unknown';
BEGIN
  PERFORM set_config('kov.store_uuid', '', true), set_config('kov.device_uuid', '', true);
  IF v_key IS NULL THEN
    RETURN 'none';
  END IF;
  IF v_store IS NULL THEN
    RETURN 'unknown';
  END IF;
  IF to_regclass('public.device_registry') IS NOT NULL THEN
    EXECUTE 'SELECT d.uuid::text, coalesce(d.activation_status = ''active'' AND d.is_active IS TRUE '
            '  AND d.revoked_at IS NULL AND d.deleted IS NOT TRUE AND d.deleted_at IS NULL, false) '
            'FROM public.device_registry d WHERE d.device_key = $1 AND d.store_uuid = $2 LIMIT 1'
      INTO v_device, v_active USING v_key, v_store;
  END IF;
  IF v_device IS NOT NULL THEN
    PERFORM set_config('kov.device_uuid', v_device, true);
    v_kind := CASE WHEN v_active THEN 'device' ELSE 'inactive' END;
  ELSIF v_owner IS NOT NULL AND EXISTS (SELECT 1 FROM kov_cloud.portal_key p
                                        WHERE p.key_digest = kov_cloud.key_digest(v_key)
                                          AND p.owner_uuid = v_owner AND p.store_uuid = v_store
                                          AND p.revoked_at IS NULL) THEN
    v_kind := 'portal';
  END IF;
  IF v_kind IN ('device', 'portal') THEN
    PERFORM set_config('kov.store_uuid', v_store, true);
  END IF;
  RETURN v_kind;
END
$$;

-- The store the request proved it speaks for; null when it proved none (then no tenant row is visible).
CREATE OR REPLACE FUNCTION kov_cloud.request_store() RETURNS text
LANGUAGE sql STABLE AS $$
  SELECT nullif(current_setting('kov.store_uuid', true), '')
$$;

-- The device_registry row whose key the request carries, active or not; null when none.
CREATE OR REPLACE FUNCTION kov_cloud.request_device() RETURNS text
LANGUAGE sql STABLE AS $$
  SELECT nullif(current_setting('kov.device_uuid', true), '')
$$;

CREATE OR REPLACE FUNCTION kov_cloud.config_number(p_key text, p_default double precision)
RETURNS double precision
LANGUAGE sql STABLE AS $$
  SELECT coalesce((SELECT value::double precision FROM kov_cloud.config WHERE key = p_key), p_default)
$$;

CREATE OR REPLACE FUNCTION kov_cloud.server_now() RETURNS timestamptz
LANGUAGE sql STABLE AS $$
  SELECT now() + make_interval(secs => kov_cloud.config_number('clock_offset_seconds', 0))
$$;

-- The statement time-out of a request's transaction, in milliseconds (`statement_timeout_ms` above). The
-- gateway sets it as a request begins, so it holds for every statement after, the commit included.
CREATE OR REPLACE FUNCTION kov_cloud.request_statement_timeout() RETURNS text
LANGUAGE sql STABLE AS $$
  SELECT greatest(round(kov_cloud.config_number('statement_timeout_ms', 8000)), 0)::bigint::text
$$;

-- Puts a table of the public schema under the tenant policy: kov_anon sees and writes only the rows
-- whose tenant column equals the store the request proved; kov_service sees all. kov_anon gets no DELETE:
-- the tills delete by marking rows, and a hard delete would never reach the other tills. Idempotent.
CREATE OR REPLACE FUNCTION kov_cloud.protect_table(p_table text, p_tenant_column text DEFAULT 'store_uuid')
RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  v_rel regclass := to_regclass(format('public.%I', p_table));
BEGIN
  IF v_rel IS NULL THEN
    RAISE EXCEPTION 'no table public.% to protect', p_table;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_attribute
                 WHERE attrelid = v_rel AND attname = p_tenant_column AND attnum > 0 AND NOT attisdropped) THEN
    RAISE EXCEPTION 'table % has no tenant column %', p_table, p_tenant_column;
  END IF;
  EXECUTE format('ALTER TABLE public.%I ENABLE ROW LEVEL SECURITY', p_table);
  EXECUTE format('ALTER TABLE public.%I FORCE ROW LEVEL SECURITY', p_table);
  IF EXISTS (SELECT 1 FROM pg_policy WHERE polrelid = v_rel AND polname = 'kov_tenant') THEN
    EXECUTE format('DROP POLICY kov_tenant ON public.%I', p_table);
  END IF;
  EXECUTE format('CREATE POLICY kov_tenant ON public.%I TO kov_anon '
                 'USING (%I = kov_cloud.request_store()) WITH CHECK (%I = kov_cloud.request_store())',
                 p_table, p_tenant_column, p_tenant_column);
  -- A revoked or suspended till still reads its own registry row: that is how it learns its state.
  IF p_table = 'device_registry' THEN
    IF EXISTS (SELECT 1 FROM pg_policy WHERE polrelid = v_rel AND polname = 'kov_own_device') THEN
      EXECUTE 'DROP POLICY kov_own_device ON public.device_registry';
    END IF;
    EXECUTE 'CREATE POLICY kov_own_device ON public.device_registry FOR SELECT TO kov_anon '
            'USING (uuid::text = kov_cloud.request_device())';
  END IF;
  EXECUTE format('GRANT SELECT, INSERT, UPDATE ON public.%I TO kov_anon', p_table);
  EXECUTE format('GRANT SELECT, INSERT, UPDATE, DELETE ON public.%I TO kov_service', p_table);
END
$$;

-- Registers a synchronised table: protected as above and known to sync_bulk_upsert. The schema file
-- calls it once per table, parents first. Idempotent; a second call keeps the first position.
CREATE OR REPLACE FUNCTION kov_cloud.register_synced_table(p_table text,
                                                           p_tenant_column text DEFAULT 'store_uuid')
RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  v_rel regclass := to_regclass(format('public.%I', p_table));
  v_missing text;
BEGIN
  IF v_rel IS NULL THEN
    RAISE EXCEPTION 'no table public.% to register', p_table;
  END IF;
  SELECT string_agg(c, ', ') INTO v_missing
  FROM unnest(ARRAY['uuid', 'last_updated']) AS c
  WHERE NOT EXISTS (SELECT 1 FROM pg_attribute
                    WHERE attrelid = v_rel AND attname = c AND attnum > 0 AND NOT attisdropped);
  IF v_missing IS NOT NULL THEN
    RAISE EXCEPTION 'synchronised table % lacks %', p_table, v_missing;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid
                 AND a.attnum = i.indkey[0]
                 WHERE i.indrelid = v_rel AND i.indisunique AND i.indnkeyatts = 1 AND a.attname = 'uuid') THEN
    RAISE EXCEPTION 'synchronised table % needs a unique key on uuid', p_table;
  END IF;
  PERFORM kov_cloud.protect_table(p_table, p_tenant_column);
  INSERT INTO kov_cloud.synced_table (table_name, position, tenant_column)
  VALUES (p_table, (SELECT coalesce(max(position), 0) + 1 FROM kov_cloud.synced_table), p_tenant_column)
  ON CONFLICT (table_name) DO UPDATE SET tenant_column = EXCLUDED.tenant_column;
END
$$;

-- Policies and server functions call these with the request's role. The two registration functions are
-- for the schema file alone (run by the database owner).
GRANT EXECUTE ON FUNCTION kov_cloud.header(text), kov_cloud.request_store(), kov_cloud.request_device(),
  kov_cloud.authorise_request(), kov_cloud.key_digest(text),
  kov_cloud.config_number(text, double precision), kov_cloud.server_now(),
  kov_cloud.request_statement_timeout() TO kov_anon, kov_service;
REVOKE EXECUTE ON FUNCTION kov_cloud.protect_table(text, text) FROM PUBLIC;
REVOKE EXECUTE ON FUNCTION kov_cloud.register_synced_table(text, text) FROM PUBLIC;

-- Issues a portal key of an owner for one store and answers it; only its digest is kept. The service
-- role alone may call it (the owner portal's sign-in will, once it exists; tests do now).
CREATE OR REPLACE FUNCTION public.issue_portal_key(p_owner_uuid text, p_store_uuid text) RETURNS text
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_key text := 'pk_' || replace(gen_random_uuid()::text || gen_random_uuid()::text, '-', '');
BEGIN
  IF coalesce(p_owner_uuid, '') = '' OR coalesce(p_store_uuid, '') = '' THEN
    RAISE EXCEPTION 'a portal key needs an owner and a store' USING ERRCODE = '22023';
  END IF;
  INSERT INTO kov_cloud.portal_key (key_digest, owner_uuid, store_uuid)
  VALUES (kov_cloud.key_digest(v_key), p_owner_uuid, p_store_uuid);
  RETURN v_key;
END
$$;
REVOKE EXECUTE ON FUNCTION public.issue_portal_key(text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.issue_portal_key(text, text) TO kov_service;
