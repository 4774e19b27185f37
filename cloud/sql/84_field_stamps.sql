-- Field stamps: when each field of a row last changed, and who changed it, so that edits merge field by
-- field and the order in which tills come back does not matter.
--
-- `field_stamps` (jsonb) sits beside the row on every synchronised table. It is null for a row written
-- whole and never changed field by field since: each field then counts as changed at the row's
-- `last_updated`. Once a field is merged it holds
--   {"*": {"at": <stamp of the fields not named>},
--    "<column>": {"at": <stamp>, "by": <device uuid, or "portal">,
--                 "lost": {<device>: <stamp>, ...},           -- tills whose change of it gave way
--                 "replaced": {"by": "portal", "at", "value"}}, ...}
-- A till reads "lost" under its own device to list what of its own was replaced, and "replaced" to list
-- an owner portal edit its own later change replaced. Neither is kept for a change that saw the value
-- it replaced: a till marks each field it changed with the value it changed it from.
--
-- Writes that do not come through sync_bulk_upsert (the owner portal's, the REST surface's) take part
-- by the cloud's own clock: the trigger below stamps each field they change.

-- Columns that are the row's identity or the cloud's own bookkeeping: never merged as a person's field.
-- The till a row names (`device_uuid`) merges like a field: an account names the till its person last
-- signed in on, which moves with each sign-in; every other row keeps the till that made it.
CREATE OR REPLACE FUNCTION kov_cloud.unmerged_columns() RETURNS text[]
LANGUAGE sql IMMUTABLE AS $$
  SELECT ARRAY['uuid', 'id', 'created_at', 'last_updated', 'vector_clock', 'field_stamps', 'arrived_at',
               'first_arrived_at', 'stock', 'store_uuid', 'last_synced']
$$;
GRANT EXECUTE ON FUNCTION kov_cloud.unmerged_columns() TO kov_anon, kov_service;

-- The element-wise larger of two vector clocks (objects of device -> count).
CREATE OR REPLACE FUNCTION kov_cloud.later_clock(p_a jsonb, p_b jsonb) RETURNS jsonb
LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE
    WHEN jsonb_typeof(p_a) IS DISTINCT FROM 'object' THEN p_b
    WHEN jsonb_typeof(p_b) IS DISTINCT FROM 'object' THEN p_a
    ELSE (SELECT coalesce(jsonb_object_agg(k, greatest_count), '{}'::jsonb)
          FROM (SELECT k, max(CASE WHEN jsonb_typeof(v) = 'number' THEN v::text::numeric END) AS greatest_count
                FROM (SELECT * FROM jsonb_each(p_a) UNION ALL SELECT * FROM jsonb_each(p_b)) AS e(k, v)
                GROUP BY k) AS m)
  END
$$;
GRANT EXECUTE ON FUNCTION kov_cloud.later_clock(jsonb, jsonb) TO kov_anon, kov_service;

-- The row that merging an incoming change into a held row gives, or null when it changes nothing; its
-- key `kov_taken` says whether a field of the change was taken (else only a note of it was kept).
--   p_held   the stored row (to_jsonb), field_stamps included
--   p_in     the incoming row, typed as the table's (to_jsonb of its record)
--   p_marks  {column: stamp} of the fields the change marks; null: every field it carries, at its
--            last_updated (a till of an earlier version, or a record sent whole)
--   p_from   the values the marked fields were changed from, typed as the table's; null when unknown
--   p_cols   the columns the change carries
--   p_by     the device that sent it
-- A marked field is taken when its change is not older than the one held. A change older than the
-- held one, of a different value, is noted under "lost" for its device; a newer change that never saw
-- the held value (its "from" differs) notes the till it replaces under "lost", or keeps the portal's
-- value under "replaced".
CREATE OR REPLACE FUNCTION kov_cloud.merge_fields(p_held jsonb, p_in jsonb, p_marks jsonb, p_from jsonb,
                                                  p_cols text[], p_by text) RETURNS jsonb
LANGUAGE plpgsql STABLE AS $$
DECLARE
  v_unmerged text[] := kov_cloud.unmerged_columns();
  v_stamps jsonb := coalesce(p_held -> 'field_stamps', '{}'::jsonb);
  v_in_lu timestamptz := (p_in ->> 'last_updated')::timestamptz;
  v_held_lu timestamptz := (p_held ->> 'last_updated')::timestamptz;
  v_by text := coalesce(p_by, 'portal');
  v_base jsonb;
  v_out jsonb := p_held;
  v_taken boolean := false;
  v_noted boolean := false;
  v_col text;
  v_in_at timestamptz;
  v_entry jsonb;
  v_held_at timestamptz;
  v_new jsonb;
  v_differs boolean;
BEGIN
  IF jsonb_typeof(v_stamps) IS DISTINCT FROM 'object' THEN
    v_stamps := '{}'::jsonb;
  END IF;
  v_base := coalesce(v_stamps -> '*', jsonb_build_object('at', p_held -> 'last_updated'));
  v_stamps := v_stamps || jsonb_build_object('*', v_base);
  FOREACH v_col IN ARRAY p_cols LOOP
    CONTINUE WHEN v_col = ANY (v_unmerged);
    IF p_marks IS NULL THEN
      v_in_at := v_in_lu;
    ELSE
      v_in_at := (p_marks ->> v_col)::timestamptz;
    END IF;
    CONTINUE WHEN v_in_at IS NULL;
    v_entry := coalesce(v_stamps -> v_col, v_base);
    v_held_at := (v_entry ->> 'at')::timestamptz;
    v_differs := (p_held -> v_col) IS DISTINCT FROM (p_in -> v_col);
    IF v_held_at IS NULL OR v_in_at >= v_held_at THEN
      v_new := jsonb_build_object('at', v_in_at, 'by', v_by);
      IF jsonb_typeof(v_entry -> 'lost') = 'object' AND (v_entry -> 'lost') - v_by <> '{}'::jsonb THEN
        v_new := v_new || jsonb_build_object('lost', (v_entry -> 'lost') - v_by);
      END IF;
      IF v_differs AND p_from IS NOT NULL AND p_marks ? v_col
         AND (p_from -> v_col) IS DISTINCT FROM (p_held -> v_col)
         AND v_entry ? 'by' AND (v_entry ->> 'by') <> v_by THEN
        IF v_entry ->> 'by' = 'portal' THEN
          v_new := v_new || jsonb_build_object('replaced', jsonb_build_object(
                     'by', 'portal', 'at', v_entry -> 'at', 'value', p_held -> v_col));
        ELSE
          v_new := v_new || jsonb_build_object('lost', coalesce(v_new -> 'lost', '{}'::jsonb)
                                                       || jsonb_build_object(v_entry ->> 'by', v_entry -> 'at'));
        END IF;
      END IF;
      v_stamps := v_stamps || jsonb_build_object(v_col, v_new);
      v_out := v_out || jsonb_build_object(v_col, p_in -> v_col);
      v_taken := true;
    ELSIF v_differs AND p_by IS NOT NULL
          AND (v_entry -> 'lost' ->> p_by) IS DISTINCT FROM to_jsonb(v_in_at) ->> 0 THEN
      v_entry := v_entry || jsonb_build_object('lost', coalesce(v_entry -> 'lost', '{}'::jsonb)
                                                      || jsonb_build_object(p_by, v_in_at));
      v_stamps := v_stamps || jsonb_build_object(v_col, v_entry);
      v_noted := true;
    END IF;
  END LOOP;
  IF NOT v_taken AND NOT v_noted THEN
    RETURN NULL;
  END IF;
  IF v_taken THEN
    v_out := v_out || jsonb_build_object('last_updated', greatest(v_held_lu, v_in_lu));
    IF v_out ? 'vector_clock' THEN
      v_out := v_out || jsonb_build_object('vector_clock',
                                           kov_cloud.later_clock(p_held -> 'vector_clock', p_in -> 'vector_clock'));
    END IF;
  END IF;
  -- kov_taken (no column) tells the caller whether the change brought anything, or only its notes.
  RETURN v_out || jsonb_build_object('field_stamps', v_stamps, 'kov_taken', v_taken);
END
$$;
GRANT EXECUTE ON FUNCTION kov_cloud.merge_fields(jsonb, jsonb, jsonb, jsonb, text[], text) TO kov_anon, kov_service;

-- A write from outside the bulk upsert (kov.field_merge is 'on' only inside it) and the cloud's own
-- figures worked out at commit stamps every field it changes with the cloud's clock, by the device whose key the request carries, else by the portal.
-- Named to run after kov_stamp_arrival has compared the row: the stamps change with the fields.
CREATE OR REPLACE FUNCTION kov_cloud.stamp_fields() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  v_new jsonb;
  v_old jsonb;
  v_stamps jsonb;
  v_at jsonb := to_jsonb(kov_cloud.server_now());
  v_col text;
BEGIN
  IF coalesce(current_setting('kov.field_merge', true), '') = 'on'
     OR coalesce(current_setting('kov.figures_settling', true), '') = 'on' THEN
    RETURN NEW;
  END IF;
  v_new := to_jsonb(NEW);
  v_old := to_jsonb(OLD);
  v_stamps := coalesce(OLD.field_stamps, '{}'::jsonb);
  FOR v_col IN SELECT key FROM jsonb_each(v_new)
               WHERE key <> ALL (kov_cloud.unmerged_columns() || kov_cloud.money_copy_columns(TG_TABLE_NAME)
                                 || ARRAY['missing_quantity'])
  LOOP
    CONTINUE WHEN (v_new -> v_col) IS NOT DISTINCT FROM (v_old -> v_col);
    IF NOT v_stamps ? '*' THEN
      v_stamps := v_stamps || jsonb_build_object('*', jsonb_build_object('at', v_old -> 'last_updated'));
    END IF;
    v_stamps := v_stamps || jsonb_build_object(v_col, jsonb_build_object(
                  'at', v_at, 'by', coalesce(kov_cloud.request_device(), 'portal')));
  END LOOP;
  IF v_stamps <> '{}'::jsonb THEN
    NEW.field_stamps := v_stamps;
  END IF;
  RETURN NEW;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.stamp_fields() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_field_stamps(p_table text)
RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  v_rel regclass := to_regclass(format('public.%I', p_table));
BEGIN
  IF v_rel IS NULL THEN
    RETURN;
  END IF;
  EXECUTE format('ALTER TABLE public.%I ADD COLUMN IF NOT EXISTS field_stamps jsonb', p_table);
  EXECUTE format('CREATE OR REPLACE TRIGGER kov_stamp_fields BEFORE UPDATE ON public.%I '
                 'FOR EACH ROW EXECUTE FUNCTION kov_cloud.stamp_fields()', p_table);
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.install_field_stamps(text) FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_field_stamps_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM kov_cloud.install_field_stamps(NEW.table_name);
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_field_stamps ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_field_stamps AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_field_stamps_on_registration();

SELECT kov_cloud.install_field_stamps(table_name) FROM kov_cloud.synced_table;
