-- A user's password as the cloud last took it, whichever side set it.
--
-- A till pushes its whole user row whenever the row changes (a sign-in stamps last_login), so a till
-- that has not yet pulled a password set elsewhere sends the old hash back with a newer last_updated,
-- and the newer row would bring the old password back to every till and the portal. The cloud
-- remembers, as digests, the hashes a user's row has left behind and keeps the current one when a
-- write brings a retired one back (or none): a new password always gets a fresh salt, so its hash is
-- never a retired one. The admin's "change it at next sign-in" mark goes with the hash it was set with.
CREATE TABLE IF NOT EXISTS kov_cloud.retired_password (
  user_uuid text NOT NULL,
  hash_digest text NOT NULL,
  retired_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (user_uuid, hash_digest)
);
REVOKE ALL ON kov_cloud.retired_password FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.hash_digest(p_hash text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT AS $$
  SELECT encode(sha256(convert_to(p_hash, 'UTF8')), 'hex')
$$;

CREATE OR REPLACE FUNCTION kov_cloud.keep_current_password() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF NEW.password_hash IS NOT DISTINCT FROM OLD.password_hash THEN
    RETURN NEW;
  END IF;
  IF coalesce(NEW.password_hash, '') = ''
     OR EXISTS (SELECT 1 FROM kov_cloud.retired_password r
                WHERE r.user_uuid = OLD.uuid AND r.hash_digest = kov_cloud.hash_digest(NEW.password_hash)) THEN
    NEW.password_hash := OLD.password_hash;
    NEW.force_password_change := OLD.force_password_change;
    RETURN NEW;
  END IF;
  IF coalesce(OLD.password_hash, '') <> '' THEN
    INSERT INTO kov_cloud.retired_password (user_uuid, hash_digest)
    VALUES (OLD.uuid, kov_cloud.hash_digest(OLD.password_hash))
    ON CONFLICT DO NOTHING;
  END IF;
  RETURN NEW;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.keep_current_password() FROM PUBLIC;

-- The user table comes with the schema file, loaded after this one: the trigger goes on when the
-- schema registers it (or now, on a cloud that has it already).
CREATE OR REPLACE FUNCTION kov_cloud.install_current_password() RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  IF to_regclass('public."user"') IS NULL THEN
    RETURN;
  END IF;
  CREATE OR REPLACE TRIGGER kov_keep_current_password BEFORE UPDATE ON public."user"
    FOR EACH ROW EXECUTE FUNCTION kov_cloud.keep_current_password();
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.install_current_password() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_current_password_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM kov_cloud.install_current_password();
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_current_password ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_current_password AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW WHEN (NEW.table_name = 'user')
  EXECUTE FUNCTION kov_cloud.install_current_password_on_registration();
SELECT kov_cloud.install_current_password();

-- The cloud service's write of a password set on its own pages (a reset link): the new hash, with the
-- mark of an admin's reset lifted, stamped by the cloud's clock so that every till pulls it. For the
-- service role alone. Answers {"updated": <whether the user exists>}.
CREATE OR REPLACE FUNCTION public.service_set_password(p_user_uuid text, p_password_hash text)
RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_count integer;
BEGIN
  IF coalesce(p_user_uuid, '') = '' OR coalesce(p_password_hash, '') = '' THEN
    RAISE EXCEPTION 'service_set_password: missing arguments' USING ERRCODE = '22023';
  END IF;
  UPDATE public."user"
  SET password_hash = p_password_hash, force_password_change = false,
      last_updated = greatest(kov_cloud.server_now(), last_updated + interval '1 millisecond')
  WHERE uuid = p_user_uuid;
  GET DIAGNOSTICS v_count = ROW_COUNT;
  RETURN jsonb_build_object('updated', v_count > 0);
END
$$;
REVOKE EXECUTE ON FUNCTION public.service_set_password(text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.service_set_password(text, text) TO kov_service;
