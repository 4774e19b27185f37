-- Tenant context, stand-in settings and the registry of synchronised tables.
-- The gateway puts the request's headers into the transaction-local setting request.headers (a JSON
-- object with lower-case names); policies and functions read them only through kov_cloud.header().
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
  ('clock_skew_allowance_seconds', '300')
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

-- The store the request speaks for; null when it names none (then no tenant row is visible).
CREATE OR REPLACE FUNCTION kov_cloud.request_store() RETURNS text
LANGUAGE sql STABLE AS $$
  SELECT kov_cloud.header('x-store-uuid')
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

-- Puts a table of the public schema under the tenant policy: kov_anon sees and writes only the rows
-- whose tenant column equals the request's store; kov_service sees all. Idempotent.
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
GRANT EXECUTE ON FUNCTION kov_cloud.header(text), kov_cloud.request_store(),
  kov_cloud.config_number(text, double precision), kov_cloud.server_now() TO kov_anon, kov_service;
REVOKE EXECUTE ON FUNCTION kov_cloud.protect_table(text, text) FROM PUBLIC;
REVOKE EXECUTE ON FUNCTION kov_cloud.register_synced_table(text, text) FROM PUBLIC;
