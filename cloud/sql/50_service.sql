-- The cloud service's own state: the tills' device tokens, kept only as SHA-256 digests, and the counters
-- of the password-reset mails it relays. Only the service role reaches either; a till's publishable key
-- reads and writes none of it. device_registry comes with the schema file, loaded after this one;
-- PL/pgSQL resolves it when a function first runs.

-- One row per till (the registry's uuid, which the till sends as device_id). A row holds one digest, so
-- a new registration replaces the till's previous token. `revoked` is set when the owner revokes the till
-- in the portal (and lifted when the owner puts it back to work), or by the operators.
CREATE TABLE IF NOT EXISTS public.devices (
  device_id text PRIMARY KEY,
  store_uuid text NOT NULL,
  token_hash text NOT NULL UNIQUE CHECK (token_hash ~ '^[0-9a-f]{64}$'),
  label text NOT NULL DEFAULT '',
  revoked boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
REVOKE ALL ON public.devices FROM PUBLIC;
GRANT SELECT ON public.devices TO kov_service;

-- Issues a till's token: the till proves itself with the device key of its active registry row in that
-- store, and the digest of the token the service made replaces the row's earlier one. Answers
-- {"registered": true} or {"registered": false, "reason": "unknown_device" | "revoked_device"}.
CREATE OR REPLACE FUNCTION public.register_device_token(p_store_uuid text, p_device_id text, p_device_key text,
                                                        p_token_hash text, p_label text DEFAULT '')
RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_known boolean;
  v_revoked boolean;
BEGIN
  IF coalesce(p_token_hash, '') !~ '^[0-9a-f]{64}$' THEN
    RAISE EXCEPTION 'INVALID_TOKEN_HASH';
  END IF;
  SELECT true INTO v_known FROM public.device_registry d
  WHERE d.uuid = p_device_id AND d.store_uuid = p_store_uuid AND d.device_key = p_device_key
    AND coalesce(p_device_key, '') <> ''
    AND d.activation_status = 'active' AND d.is_active IS TRUE AND d.revoked_at IS NULL
    AND d.deleted IS NOT TRUE;
  IF v_known IS NOT TRUE THEN
    RETURN jsonb_build_object('registered', false, 'reason', 'unknown_device');
  END IF;
  SELECT revoked INTO v_revoked FROM public.devices WHERE device_id = p_device_id FOR UPDATE;
  IF v_revoked IS TRUE THEN
    RETURN jsonb_build_object('registered', false, 'reason', 'revoked_device');
  END IF;
  INSERT INTO public.devices AS t (device_id, store_uuid, token_hash, label)
  VALUES (p_device_id, p_store_uuid, p_token_hash, left(coalesce(p_label, ''), 120))
  ON CONFLICT (device_id) DO UPDATE SET
    store_uuid = EXCLUDED.store_uuid, token_hash = EXCLUDED.token_hash, label = EXCLUDED.label,
    updated_at = now();
  RETURN jsonb_build_object('registered', true);
END
$$;

-- Marks the token row of a till revoked (p_revoked true) or lifts the mark, so that the cloud service
-- refuses the till's token from its next request on, whatever the registry row says by then: the owner's
-- portal calls it when it revokes a till, and when it puts one back to work. A portal request reaches the
-- tills of the stores its key proves, the service role every till; anyone else nothing. Answers
-- {"marked": <whether a token row was changed>}: a till that never had a token has no row to mark.
CREATE OR REPLACE FUNCTION public.set_device_token_revoked(p_device_id text, p_revoked boolean DEFAULT true)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  -- The request's role as the gateway set it (current_user is this function's owner), and the stores a
  -- portal key proves (none for any other key): a proof that cannot be worked out is no proof.
  v_service boolean := coalesce(current_setting('role', true) = 'kov_service', false);
  v_stores text[] := ARRAY(SELECT kov_cloud.portal_stores());
  v_count integer;
BEGIN
  IF NOT v_service AND NOT kov_cloud.request_is_portal() THEN
    RAISE EXCEPTION 'only the owner''s portal marks a till''s token' USING ERRCODE = '42501';
  END IF;
  IF coalesce(p_device_id, '') = '' OR p_revoked IS NULL THEN
    RAISE EXCEPTION 'set_device_token_revoked: missing arguments' USING ERRCODE = '22023';
  END IF;
  UPDATE public.devices SET revoked = p_revoked, updated_at = now()
  WHERE device_id = p_device_id AND (v_service OR store_uuid = ANY (v_stores));
  GET DIAGNOSTICS v_count = ROW_COUNT;
  RETURN jsonb_build_object('marked', v_count > 0);
END
$$;
DROP FUNCTION IF EXISTS kov_cloud.mark_device_token(text, boolean, text[]);

-- One row per reset mail the counters allowed. Asks they refused are not recorded.
CREATE TABLE IF NOT EXISTS kov_cloud.password_reset_send (
  id bigserial PRIMARY KEY,
  store_uuid text NOT NULL,
  device_id text NOT NULL,
  email_hash text NOT NULL,
  sent_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS password_reset_send_device ON kov_cloud.password_reset_send (device_id, sent_at);
CREATE INDEX IF NOT EXISTS password_reset_send_email ON kov_cloud.password_reset_send (email_hash, sent_at);
CREATE INDEX IF NOT EXISTS password_reset_send_time ON kov_cloud.password_reset_send (sent_at);

-- Checks the three limits over rolling windows (the last hour per device and per address, the last day
-- for the whole service) and records the ask when all hold. Calls are taken one at a time, so that
-- concurrent asks cannot all see the same count and pass together. Answers {"allowed", "reason"}.
CREATE OR REPLACE FUNCTION public.password_reset_allowed(p_store_uuid text, p_device_id text, p_email_hash text,
                                                         p_device_per_hour integer, p_email_per_hour integer,
                                                         p_total_per_day integer)
RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = kov_cloud, public, pg_temp AS $$
DECLARE
  v_now timestamptz := kov_cloud.server_now();
BEGIN
  IF coalesce(p_device_per_hour, 0) <= 0 OR coalesce(p_email_per_hour, 0) <= 0
     OR coalesce(p_total_per_day, 0) <= 0 THEN
    RETURN jsonb_build_object('allowed', false, 'reason', 'limits_unconfigured');
  END IF;
  PERFORM pg_advisory_xact_lock(hashtext('kov_cloud.password_reset_send'));
  DELETE FROM kov_cloud.password_reset_send WHERE sent_at < v_now - interval '2 days';
  IF (SELECT count(*) FROM kov_cloud.password_reset_send
      WHERE device_id = p_device_id AND sent_at > v_now - interval '1 hour') >= p_device_per_hour THEN
    RETURN jsonb_build_object('allowed', false, 'reason', 'device_limit');
  END IF;
  IF (SELECT count(*) FROM kov_cloud.password_reset_send
      WHERE email_hash = p_email_hash AND sent_at > v_now - interval '1 hour') >= p_email_per_hour THEN
    RETURN jsonb_build_object('allowed', false, 'reason', 'address_limit');
  END IF;
  IF (SELECT count(*) FROM kov_cloud.password_reset_send
      WHERE sent_at > v_now - interval '1 day') >= p_total_per_day THEN
    RETURN jsonb_build_object('allowed', false, 'reason', 'daily_limit');
  END IF;
  INSERT INTO kov_cloud.password_reset_send (store_uuid, device_id, email_hash, sent_at)
  VALUES (coalesce(p_store_uuid, ''), coalesce(p_device_id, ''), coalesce(p_email_hash, ''), v_now);
  RETURN jsonb_build_object('allowed', true, 'reason', '');
END
$$;

REVOKE EXECUTE ON FUNCTION public.register_device_token(text, text, text, text, text),
  public.password_reset_allowed(text, text, text, integer, integer, integer),
  public.set_device_token_revoked(text, boolean) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.set_device_token_revoked(text, boolean) TO kov_anon, kov_service;
GRANT EXECUTE ON FUNCTION public.register_device_token(text, text, text, text, text),
  public.password_reset_allowed(text, text, text, integer, integer, integer) TO kov_service;
