-- The first arrival stamp: when the cloud first received each row of a synchronised table.
--
-- A few names of a store have no unique key in the cloud (a supplier's name, a bulk unit's name within
-- its product), so two tills that each add one while apart both reach the cloud. Every till then keeps
-- the one the cloud received first (then the smaller uuid), and needs a stamp that says so and never
-- moves: `arrived_at` moves with every write. `first_arrived_at` is set from the cloud's own clock when
-- the row is inserted, whatever the writer sent, and kept through every update.
--
-- Only the tables of those names carry it (every other row would send it to every till's pull for
-- nothing). Like the arrival stamp, each gets its column and trigger when the schema registers it; tables
-- registered before this file ran get them at its end, their rows stamped with what they have of it.

-- Named so that it runs before kov_stamp_arrival (triggers of one event run in name order): that one
-- compares the new row with the old, and this column never differs between them.
CREATE OR REPLACE FUNCTION kov_cloud.stamp_first_arrival() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'UPDATE' THEN
    NEW.first_arrived_at := OLD.first_arrived_at;
  ELSE
    NEW.first_arrived_at := clock_timestamp();
  END IF;
  RETURN NEW;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.stamp_first_arrival() FROM PUBLIC;

-- The arrival stamp (80_arrival_stamp.sql) leaves a row be when only this column changed (the backfill
-- below): a till's pull reads nothing new in it.

CREATE OR REPLACE FUNCTION kov_cloud.install_first_arrival(p_table text)
RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  v_rel regclass := to_regclass(format('public.%I', p_table));
BEGIN
  IF v_rel IS NULL THEN
    RETURN;
  END IF;
  IF p_table NOT IN ('supplier', 'bulk_price') THEN
    -- A cloud that once stamped every table: the others lose the column again.
    EXECUTE format('DROP TRIGGER IF EXISTS kov_first_arrival ON public.%I', p_table);
    EXECUTE format('ALTER TABLE public.%I DROP COLUMN IF EXISTS first_arrived_at', p_table);
    RETURN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_attribute
                 WHERE attrelid = v_rel AND attname = 'first_arrived_at' AND attnum > 0
                   AND NOT attisdropped) THEN
    EXECUTE format('ALTER TABLE public.%I ADD COLUMN first_arrived_at timestamptz', p_table);
    -- What a row tells of its first arrival: its creation, else its last write.
    EXECUTE format('UPDATE public.%I AS t SET first_arrived_at = coalesce((to_jsonb(t) ->> ''created_at'')::timestamptz, '
                   '(to_jsonb(t) ->> ''arrived_at'')::timestamptz, clock_timestamp())', p_table);
  END IF;
  EXECUTE format('CREATE OR REPLACE TRIGGER kov_first_arrival BEFORE INSERT OR UPDATE ON public.%I '
                 'FOR EACH ROW EXECUTE FUNCTION kov_cloud.stamp_first_arrival()', p_table);
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.install_first_arrival(text) FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_first_arrival_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM kov_cloud.install_first_arrival(NEW.table_name);
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_first_arrival ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_first_arrival AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_first_arrival_on_registration();

-- Tables registered before this file ran get theirs now.
SELECT kov_cloud.install_first_arrival(table_name) FROM kov_cloud.synced_table;
