-- Roles of the cloud stand-in. The gateway logs in as kov_authenticator, which holds no rights of its
-- own (NOINHERIT) and switches, for each request's transaction, to kov_anon (publishable key: row-level
-- policies apply) or kov_service (service-role key: bypasses them, like the hosted service's role).
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kov_anon') THEN
    CREATE ROLE kov_anon NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kov_service') THEN
    CREATE ROLE kov_service NOLOGIN BYPASSRLS;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kov_authenticator') THEN
    CREATE ROLE kov_authenticator LOGIN NOINHERIT;
  END IF;
END
$$;

GRANT kov_anon, kov_service TO kov_authenticator;
GRANT USAGE ON SCHEMA public TO kov_anon, kov_service;

-- Timestamps leave the database as UTC text ("+00:00"), whatever the server's zone.
DO $$
BEGIN
  EXECUTE format('ALTER DATABASE %I SET timezone TO %L', current_database(), 'UTC');
END
$$;

-- Every function in public is reachable at /rest/v1/rpc/<name> by whoever may execute it. PostgreSQL
-- lets everyone execute a new function; here nobody may until the schema grants it to kov_anon or
-- kov_service by name.
ALTER DEFAULT PRIVILEGES REVOKE EXECUTE ON FUNCTIONS FROM PUBLIC;
