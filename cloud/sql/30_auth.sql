-- Sign-in, owner registration and device enrolment: the server functions a till calls before it holds
-- a device key. Each runs with its owner's rights (SECURITY DEFINER), so it works without the tenant
-- headers that the table policies ask for, and checks its own inputs instead. The tables they read
-- (user, store, branch, device_registry) come with the schema file, loaded after this one; PL/pgSQL
-- resolves them when a function first runs.
CREATE EXTENSION IF NOT EXISTS pgcrypto WITH SCHEMA kov_cloud;

-- One-time enrolment codes, kept only as the SHA-256 digest of the normalised code (upper-cased
-- letters and digits). A code is spent once, by the enrolment that uses it.
CREATE TABLE IF NOT EXISTS public.device_activation (
  uuid text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  store_uuid text NOT NULL,
  branch_uuid text NOT NULL,
  activation_code_hash text NOT NULL UNIQUE,
  activation_code_prefix text,
  expires_at timestamptz NOT NULL,
  is_used boolean NOT NULL DEFAULT false,
  used_at timestamptz,
  device_uuid text,
  created_by_user_uuid text,
  created_at timestamptz NOT NULL DEFAULT now(),
  deleted boolean NOT NULL DEFAULT false
);
REVOKE ALL ON public.device_activation FROM PUBLIC;
GRANT SELECT, INSERT, UPDATE ON public.device_activation TO kov_service;

-- The owner's portal keys, kept only as their SHA-256 digest; a key itself is handed out once. The same
-- table the gateway's key check reads (it may exist already).
CREATE TABLE IF NOT EXISTS kov_cloud.portal_key (
  key_digest text PRIMARY KEY,
  owner_uuid text NOT NULL,
  store_uuid text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz
);

-- PBKDF2-HMAC-SHA256 as the tills write it ("pbkdf2:sha256:<iterations>$<salt>$<hex>"), so that the
-- cloud can check a password itself and never has to hand a hash out.
CREATE OR REPLACE FUNCTION kov_cloud.pbkdf2_sha256_hex(p_password text, p_salt text, p_iterations integer)
RETURNS text
LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
  v_key bytea := convert_to(p_password, 'UTF8');
  v_u bytea;
  v_acc bit(256);
  v_hex text := '';
  v_i integer;
BEGIN
  v_u := kov_cloud.hmac(convert_to(p_salt, 'UTF8') || '\x00000001'::bytea, v_key, 'sha256');
  v_acc := ('x' || encode(v_u, 'hex'))::bit(256);
  FOR v_i IN 2..p_iterations LOOP
    v_u := kov_cloud.hmac(v_u, v_key, 'sha256');
    v_acc := v_acc # ('x' || encode(v_u, 'hex'))::bit(256);
  END LOOP;
  FOR v_i IN 0..3 LOOP
    v_hex := v_hex || lpad(to_hex(substring(v_acc FROM v_i * 64 + 1 FOR 64)::bigint), 16, '0');
  END LOOP;
  RETURN v_hex;
END
$$;

-- Whether p_password matches a stored hash text. Only PBKDF2-SHA256 texts with at most 100,000
-- rounds are computed here; any other text (scrypt, unknown, malformed) answers false, and the till
-- then falls back to checking the hash itself.
CREATE OR REPLACE FUNCTION kov_cloud.password_matches(p_hash text, p_password text) RETURNS boolean
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  v_parts text[];
  v_method text[];
  v_rounds integer;
BEGIN
  IF p_hash IS NULL OR p_password IS NULL THEN
    RETURN false;
  END IF;
  v_parts := string_to_array(p_hash, '$');
  IF array_length(v_parts, 1) <> 3 THEN
    RETURN false;
  END IF;
  v_method := string_to_array(v_parts[1], ':');
  -- A part that is missing makes the test null: that is no match either.
  IF (v_method[1] = 'pbkdf2' AND v_method[2] = 'sha256' AND v_method[3] ~ '^[0-9]{1,7}$') IS NOT TRUE THEN
    RETURN false;
  END IF;
  v_rounds := v_method[3]::integer;
  IF v_rounds < 1 OR v_rounds > 100000 THEN
    RETURN false;
  END IF;
  RETURN coalesce(kov_cloud.pbkdf2_sha256_hex(p_password, v_parts[2], v_rounds) = lower(v_parts[3]), false);
END
$$;

-- The user row a till may copy: every column but the secrets (reset token, TOTP secret) and, unless
-- asked for, the password hash.
CREATE OR REPLACE FUNCTION kov_cloud.login_row(p_user jsonb, p_with_hash boolean) RETURNS jsonb
LANGUAGE sql IMMUTABLE AS $$
  SELECT (p_user - 'reset_token' - 'reset_token_expires' - 'totp_secret'
          - CASE WHEN p_with_hash THEN '' ELSE 'password_hash' END)
$$;

-- The row of a user name in a store (any store when none is given: the first live one), only after the
-- password was checked here. Null for a wrong password, an unknown name, or a hash this side cannot
-- check.
CREATE OR REPLACE FUNCTION public.verify_login_user(p_username text, p_password text, p_store_uuid text DEFAULT NULL)
RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_user record;
BEGIN
  SELECT * INTO v_user FROM public."user" u
  WHERE u.username = p_username
    AND (nullif(p_store_uuid, '') IS NULL OR u.store_uuid = p_store_uuid)
    AND u.deleted IS NOT TRUE
  ORDER BY u.created_at
  LIMIT 1;
  IF NOT FOUND OR kov_cloud.password_matches(v_user.password_hash, p_password) IS NOT TRUE THEN
    RETURN NULL;
  END IF;
  RETURN kov_cloud.login_row(to_jsonb(v_user), false);
END
$$;

-- The row of a user name in a store (any store when none is given), for a till that checks the password
-- itself. Deleted rows are included in a store (the till shows the deactivation message), left out across
-- stores. The row is answered only to a caller that speaks for the user's store: an enrolled, active
-- till of that store (its device key proves the store), a portal key whose stores include it, or the
-- service role. The publishable key ships with every till, so anyone else who asks (no key, another
-- store's till, a revoked till, a key of another owner) gets null, as for a name nobody holds: a
-- stranger learns neither the account's identifiers nor where it lives. The password hash goes only to
-- the till of the user's store and the service role: a hash handed out is a password open to offline
-- guessing. A till that is not enrolled yet has the cloud check the password instead (verify_login_user).
-- With the caller's rights, so that it sees who is calling; the look-up itself runs with its owner's.
CREATE OR REPLACE FUNCTION public.login_user_bootstrap(p_username text, p_store_uuid text DEFAULT NULL)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_till_store text := CASE WHEN kov_cloud.request_device() IS NOT NULL THEN kov_cloud.request_store() END;
BEGIN
  RETURN kov_cloud.login_user_row(
    p_username, p_store_uuid, current_user = 'kov_service', v_till_store,
    CASE WHEN kov_cloud.request_is_portal() THEN ARRAY(SELECT kov_cloud.portal_stores())
         WHEN v_till_store IS NOT NULL THEN ARRAY[v_till_store]
         ELSE ARRAY[]::text[] END);
END
$$;

-- p_for_all: the row and its hash go to the caller whatever the store; else the row only when it is of
-- one of p_row_stores, its hash only when it is of p_hash_store (null: none).
DROP FUNCTION IF EXISTS kov_cloud.login_user_row(text, text, boolean, text);
CREATE OR REPLACE FUNCTION kov_cloud.login_user_row(p_username text, p_store_uuid text, p_for_all boolean,
                                                    p_hash_store text, p_row_stores text[])
RETURNS jsonb
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_user record;
BEGIN
  IF nullif(p_store_uuid, '') IS NULL THEN
    SELECT * INTO v_user FROM public."user" u
    WHERE u.username = p_username AND u.deleted IS NOT TRUE ORDER BY u.created_at LIMIT 1;
  ELSE
    SELECT * INTO v_user FROM public."user" u
    WHERE u.username = p_username AND u.store_uuid = p_store_uuid ORDER BY u.created_at LIMIT 1;
  END IF;
  IF NOT FOUND OR NOT (coalesce(p_for_all, false) OR coalesce(v_user.store_uuid = ANY (p_row_stores), false)) THEN
    RETURN NULL;
  END IF;
  RETURN kov_cloud.login_row(to_jsonb(v_user),
                             coalesce(p_for_all OR v_user.store_uuid = p_hash_store, false));
END
$$;

-- Spends an enrolment code (by its digest) on one till: the code must exist, be unused, unexpired and
-- belong to a live store and an active branch. The till's device row is created or taken up in the
-- code's store and branch, active, with a fresh device key; a till that was revoked comes back active.
-- A till enrolled again after its data was wiped comes with a new device uuid but the same stable
-- identifier (its computer's): the row of the code's store that already holds that identifier is the
-- till's, and it is taken up (keyed as above) instead of a second row of the same computer.
-- Both the uuid and the identifier are the caller's word, and the code proves only its own store, so
-- a row of another store is never taken up, renamed, re-keyed or moved, and the answer never tells
-- that one exists: an identifier held only elsewhere enrols a fresh row for the code's store, as an
-- unknown one does, and a uuid held by another store (a till moving from one store to another) enrols
-- a fresh row under a new uuid. The answer's `device_uuid` names the row the till is now, which the till
-- takes up. Refusals raise INVALID_CODE, STORE_NOT_FOUND or BRANCH_NOT_FOUND; nothing is spent then.
DROP FUNCTION IF EXISTS public.activate_pos_device(text, text, text);
CREATE OR REPLACE FUNCTION public.activate_pos_device(p_code_hash text, p_device_uuid text, p_device_name text DEFAULT NULL,
                                                      p_stable_identifier text DEFAULT NULL)
RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_code record;
  v_store record;
  v_branch record;
  v_key text := encode(kov_cloud.gen_random_bytes(32), 'hex');
  v_now timestamptz := kov_cloud.server_now();
  v_name text;
  v_device text := p_device_uuid;
  v_identifier text := coalesce(nullif(p_stable_identifier, ''), p_device_uuid);
  v_holder text;
  v_elsewhere boolean;
  v_written integer;
BEGIN
  IF coalesce(p_code_hash, '') !~ '^[0-9a-f]{64}$' OR coalesce(p_device_uuid, '') = '' THEN
    RAISE EXCEPTION 'INVALID_CODE';
  END IF;
  SELECT * INTO v_code FROM public.device_activation a
  WHERE a.activation_code_hash = p_code_hash AND a.deleted IS NOT TRUE
  FOR UPDATE;
  IF NOT FOUND OR v_code.is_used OR v_code.expires_at < v_now THEN
    RAISE EXCEPTION 'INVALID_CODE';
  END IF;
  SELECT * INTO v_store FROM public.store s WHERE s.uuid = v_code.store_uuid AND s.deleted IS NOT TRUE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'STORE_NOT_FOUND';
  END IF;
  SELECT * INTO v_branch FROM public.branch b
  WHERE b.uuid = v_code.branch_uuid AND b.store_uuid = v_store.uuid AND b.deleted IS NOT TRUE
    AND b.is_active IS NOT FALSE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'BRANCH_NOT_FOUND';
  END IF;
  v_name := coalesce(nullif(p_device_name, ''), v_branch.name || ' — ' || v_store.name);

  SELECT d.store_uuid INTO v_holder FROM public.device_registry d WHERE d.uuid = p_device_uuid;
  v_elsewhere := FOUND AND v_holder IS DISTINCT FROM v_store.uuid;
  IF v_holder IS NULL OR v_elsewhere THEN
    -- The till's own uuid names no row of the code's store (its data was wiped since, or it comes from
    -- another store): the store's row of this computer, else a fresh row, under a uuid of its own when
    -- another store holds the till's (which the till takes up from the answer).
    v_device := NULL;
    SELECT d.uuid INTO v_device FROM public.device_registry d
    WHERE d.store_uuid = v_store.uuid AND d.stable_identifier = v_identifier ORDER BY d.created_at LIMIT 1;
    IF v_device IS NULL THEN
      v_device := CASE WHEN v_elsewhere THEN gen_random_uuid()::text ELSE p_device_uuid END;
    END IF;
  END IF;

  UPDATE public.device_activation SET is_used = true, used_at = v_now, device_uuid = v_device
  WHERE uuid = v_code.uuid;
  -- One row per till and store. The update is held to the code's store also when another store's row
  -- took the uuid since the look-up above: then nothing is written, and the code is refused unspent.
  INSERT INTO public.device_registry AS d
    (uuid, created_at, last_updated, deleted, vector_clock, device_uuid, store_uuid, branch_uuid,
     device_name, stable_identifier, activation_status, device_key, is_active, last_sync_at)
  VALUES (v_device, v_now, v_now, false, '{}'::jsonb, v_device, v_store.uuid, v_branch.uuid,
          v_name, v_identifier, 'active', v_key, true, v_now)
  ON CONFLICT (uuid) DO UPDATE SET
    branch_uuid = EXCLUDED.branch_uuid, device_name = EXCLUDED.device_name,
    activation_status = 'active', device_key = EXCLUDED.device_key, is_active = true, deleted = false,
    deleted_at = NULL, revoked_at = NULL, revoked_reason = NULL, last_updated = v_now, last_sync_at = v_now
  WHERE d.store_uuid = EXCLUDED.store_uuid;
  GET DIAGNOSTICS v_written = ROW_COUNT;
  IF v_written = 0 THEN
    RAISE EXCEPTION 'INVALID_CODE';
  END IF;

  RETURN jsonb_build_object(
    'device_key', v_key,
    'device_uuid', v_device,
    'store_uuid', v_store.uuid,
    'branch_uuid', v_branch.uuid,
    'store_name', v_store.name,
    'branch_name', v_branch.name,
    'store_data', jsonb_build_object('uuid', v_store.uuid, 'name', v_store.name,
                                     'location', v_store.location, 'store_uuid', v_store.uuid),
    'branch_data', jsonb_build_object('uuid', v_branch.uuid, 'name', v_branch.name, 'code', v_branch.code,
                                      'is_default', v_branch.is_default, 'is_active', v_branch.is_active));
END
$$;

-- A new owner with a first store and branch, all three under the identifiers the till chose, and the
-- owner's portal key for that store (returned once, kept as a digest). Refuses USERNAME_TAKEN or
-- EMAIL_TAKEN when a live user holds the name or address, DUPLICATE when a store or branch identifier
-- is already used, or when a store already names the new owner's identifier as its owner: the publishable
-- key reaches this function, and a caller who made themselves an account under that identifier would
-- become that store's owner.
CREATE OR REPLACE FUNCTION public.onboard_new_owner(
  p_user_uuid text, p_store_uuid text, p_branch_uuid text, p_username text, p_name text, p_email text,
  p_password_hash text, p_store_name text, p_branch_name text, p_branch_code text)
RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_now timestamptz := kov_cloud.server_now();
  v_key text := 'pk_' || encode(kov_cloud.gen_random_bytes(32), 'hex');
BEGIN
  IF coalesce(p_username, '') = '' OR coalesce(p_password_hash, '') = '' OR coalesce(p_store_name, '') = ''
     OR coalesce(p_user_uuid, '') = '' OR coalesce(p_store_uuid, '') = '' OR coalesce(p_branch_uuid, '') = '' THEN
    RAISE EXCEPTION 'onboard_new_owner: missing arguments';
  END IF;
  IF EXISTS (SELECT 1 FROM public."user" WHERE username = p_username) THEN
    RAISE EXCEPTION 'USERNAME_TAKEN';
  END IF;
  IF nullif(p_email, '') IS NOT NULL AND EXISTS (SELECT 1 FROM public."user" WHERE email = p_email) THEN
    RAISE EXCEPTION 'EMAIL_TAKEN';
  END IF;
  IF EXISTS (SELECT 1 FROM public.store WHERE uuid = p_store_uuid OR owner_id = p_user_uuid)
     OR EXISTS (SELECT 1 FROM public.branch WHERE uuid = p_branch_uuid)
     OR EXISTS (SELECT 1 FROM public."user" WHERE uuid = p_user_uuid) THEN
    RAISE EXCEPTION 'DUPLICATE';
  END IF;
  INSERT INTO public.store (uuid, created_at, last_updated, deleted, vector_clock, name, store_uuid, owner_id)
  VALUES (p_store_uuid, v_now, v_now, false, '{}'::jsonb, p_store_name, p_store_uuid, p_user_uuid);
  INSERT INTO public.branch (uuid, created_at, last_updated, deleted, vector_clock, store_uuid, name, code,
                             is_default, is_active)
  VALUES (p_branch_uuid, v_now, v_now, false, '{}'::jsonb, p_store_uuid, coalesce(p_branch_name, ''),
          p_branch_code, true, true);
  INSERT INTO public."user" (uuid, created_at, last_updated, deleted, vector_clock, store_uuid, branch_uuid,
                             name, username, email, password_hash, active, role, blocked)
  VALUES (p_user_uuid, v_now, v_now, false, '{}'::jsonb, p_store_uuid, p_branch_uuid, p_name, p_username,
          nullif(p_email, ''), p_password_hash, true, 'owner', false);
  INSERT INTO kov_cloud.portal_key (key_digest, owner_uuid, store_uuid)
  VALUES (encode(sha256(convert_to(v_key, 'UTF8')), 'hex'), p_user_uuid, p_store_uuid);
  RETURN jsonb_build_object('user_uuid', p_user_uuid, 'store_uuid', p_store_uuid,
                            'branch_uuid', p_branch_uuid, 'portal_key', v_key);
END
$$;

-- Issues an enrolment code for a branch: the portal's side of enrolment (and the tests'), open to the
-- service role only. The code itself is given by the caller and kept as its digest.
CREATE OR REPLACE FUNCTION public.create_activation_code(p_store_uuid text, p_branch_uuid text, p_code text,
                                                         p_lifetime_minutes integer DEFAULT 60)
RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_normal text := regexp_replace(upper(coalesce(p_code, '')), '[^[:alnum:]]', '', 'g');
  v_row record;
BEGIN
  IF v_normal = '' THEN
    RAISE EXCEPTION 'create_activation_code: empty code';
  END IF;
  IF p_lifetime_minutes IS NULL THEN
    p_lifetime_minutes := 60;
  END IF;
  INSERT INTO public.device_activation (store_uuid, branch_uuid, activation_code_hash, activation_code_prefix,
                                        expires_at)
  VALUES (p_store_uuid, p_branch_uuid, encode(kov_cloud.digest(convert_to(v_normal, 'UTF8'), 'sha256'), 'hex'),
          left(v_normal, 4), kov_cloud.server_now() + make_interval(mins => p_lifetime_minutes))
  RETURNING * INTO v_row;
  RETURN jsonb_build_object('uuid', v_row.uuid, 'expires_at', v_row.expires_at);
END
$$;

REVOKE EXECUTE ON FUNCTION public.verify_login_user(text, text, text), public.login_user_bootstrap(text, text),
  public.activate_pos_device(text, text, text, text),
  public.onboard_new_owner(text, text, text, text, text, text, text, text, text, text),
  public.create_activation_code(text, text, text, integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.verify_login_user(text, text, text), public.login_user_bootstrap(text, text),
  public.activate_pos_device(text, text, text, text),
  public.onboard_new_owner(text, text, text, text, text, text, text, text, text, text) TO kov_anon, kov_service;
GRANT EXECUTE ON FUNCTION public.create_activation_code(text, text, text, integer) TO kov_service;
-- Reached only through login_user_bootstrap, which decides who gets the row and its hash.
REVOKE EXECUTE ON FUNCTION kov_cloud.login_user_row(text, text, boolean, text, text[]) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION kov_cloud.login_user_row(text, text, boolean, text, text[]) TO kov_anon, kov_service;
