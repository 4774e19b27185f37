-- A missing-stock record resolved on two tills apart, one finding it and the other writing it off (or
-- any two resolutions that did not see each other): the one that reached the cloud first stands.
--
-- Merged field by field, the two would add up: the find's `found_quantity` beside the write-off's
-- `writeoff_quantity`, more resolved than was ever missing, and the goods both back on the shelf and
-- lost. So when a change of a record that the cloud already holds resolved would leave it resolving
-- more than its missing quantity, the record keeps the resolution it holds (every resolution field
-- with its field stamp), and `resolution_settled` says who kept what and whose resolution was undone:
--   {"kept": {"by": <device>, "found": n, "written_off": n},
--    "undone": {"by": <device>, "found": n, "written_off": n}, "at": <cloud time>}
-- Every till reads it from the pulled record: the till whose resolution was undone takes its found goods
-- back out of stock by a movement of its own, and both list it on their sync page. Only the cloud
-- writes the column: what a till sends of it is never taken.
--
-- A later resolution that saw the one before it (it resolves what remained) adds up to no more than
-- the record's quantity and merges as any edit does.

CREATE OR REPLACE FUNCTION kov_cloud.resolve_missing_once() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  v_tolerance constant numeric := 0.001;
  v_fields constant text[] := ARRAY['found_quantity', 'writeoff_quantity', 'remaining_quantity', 'status',
                                    'resolution_status', 'resolved_by', 'resolved_at', 'resolution_notes'];
  v_held_found numeric := coalesce(OLD.found_quantity, 0);
  v_held_off numeric := coalesce(OLD.writeoff_quantity, 0);
  v_old_stamps jsonb := coalesce(OLD.field_stamps, '{}'::jsonb);
  v_stamps jsonb := coalesce(NEW.field_stamps, '{}'::jsonb);
  v_kept_by text;
  v_field text;
  v_kept jsonb;
BEGIN
  IF TG_OP = 'INSERT' THEN
    NEW.resolution_settled := NULL;
    RETURN NEW;
  END IF;
  NEW.resolution_settled := OLD.resolution_settled;
  -- Never a till's field: no stamp of it, no note of a till's copy giving way.
  v_stamps := v_stamps - 'resolution_settled';
  NEW.field_stamps := CASE WHEN NEW.field_stamps IS NULL THEN NULL ELSE v_stamps END;
  IF v_held_found + v_held_off <= v_tolerance
     OR (NEW.found_quantity IS NOT DISTINCT FROM OLD.found_quantity
         AND NEW.writeoff_quantity IS NOT DISTINCT FROM OLD.writeoff_quantity)
     OR coalesce(NEW.found_quantity, 0) + coalesce(NEW.writeoff_quantity, 0) + coalesce(NEW.remaining_quantity, 0)
        <= coalesce(NEW.missing_quantity, 0) + v_tolerance THEN
    RETURN NEW;
  END IF;
  -- Who made the resolution held: the till its quantity's stamp names, else the record's own till.
  v_kept_by := coalesce(CASE WHEN v_held_found > v_tolerance THEN v_old_stamps -> 'found_quantity' ->> 'by' END,
                        CASE WHEN v_held_off > v_tolerance THEN v_old_stamps -> 'writeoff_quantity' ->> 'by' END,
                        OLD.device_uuid);
  v_kept := jsonb_build_object('by', v_kept_by, 'found', v_held_found, 'written_off', v_held_off);
  NEW.resolution_settled := jsonb_build_object(
    'kept', v_kept,
    'undone', jsonb_build_object('by', coalesce(kov_cloud.request_device(), 'portal'),
                                 'found', greatest(coalesce(NEW.found_quantity, 0) - v_held_found, 0),
                                 'written_off', greatest(coalesce(NEW.writeoff_quantity, 0) - v_held_off, 0)),
    'at', kov_cloud.server_now())::text;
  NEW.found_quantity := OLD.found_quantity;
  NEW.writeoff_quantity := OLD.writeoff_quantity;
  NEW.remaining_quantity := OLD.remaining_quantity;
  NEW.status := OLD.status;
  NEW.resolution_status := OLD.resolution_status;
  NEW.resolved_by := OLD.resolved_by;
  NEW.resolved_at := OLD.resolved_at;
  NEW.resolution_notes := OLD.resolution_notes;
  FOREACH v_field IN ARRAY v_fields LOOP
    IF v_old_stamps ? v_field THEN
      v_stamps := v_stamps || jsonb_build_object(v_field, v_old_stamps -> v_field);
    ELSE
      v_stamps := v_stamps - v_field;
    END IF;
  END LOOP;
  NEW.field_stamps := v_stamps;
  RETURN NEW;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.resolve_missing_once() FROM PUBLIC;

-- Named to run before the arrival stamp (BEFORE triggers run in name order), which then sees the row
-- as kept: a till whose resolution was undone pulls the record with the settlement.
CREATE OR REPLACE FUNCTION kov_cloud.install_resolved_once(p_table text)
RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  IF p_table <> 'missing_stock' OR to_regclass('public.missing_stock') IS NULL THEN
    RETURN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_attribute
                 WHERE attrelid = to_regclass('public.missing_stock') AND attname = 'resolution_settled'
                   AND attnum > 0 AND NOT attisdropped) THEN
    ALTER TABLE public.missing_stock ADD COLUMN resolution_settled text;
  END IF;
  CREATE OR REPLACE TRIGGER kov_resolve_once BEFORE INSERT OR UPDATE ON public.missing_stock
    FOR EACH ROW EXECUTE FUNCTION kov_cloud.resolve_missing_once();
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.install_resolved_once(text) FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_resolved_once_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM kov_cloud.install_resolved_once(NEW.table_name);
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_resolved_once ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_resolved_once AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_resolved_once_on_registration();

-- Tables registered before this file ran get theirs now.
SELECT kov_cloud.install_resolved_once(table_name) FROM kov_cloud.synced_table;
