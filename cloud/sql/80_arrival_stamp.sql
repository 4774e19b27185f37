-- The arrival stamp: when the cloud itself last wrote each row of a synchronised table.
--
-- A till pulls the rows that changed since its checkpoint. Paged on `last_updated`, the stamp a till
-- set when it changed the row, a change made offline at 9:00 and pushed at 11:00 lies behind the
-- checkpoint of a till that pulled at 10:00, and that till never sees it. So every synchronised table
-- gets `arrived_at`, set by the trigger below from the cloud's own clock whenever a row is inserted or
-- updated, whatever the writer sent, and the tills page on (`arrived_at`, `uuid`). `last_updated` keeps
-- its role in the conflict rules of sync_bulk_upsert.
--
-- The cloud tables come with the schema file, loaded after this one: each table gets its column, index
-- and trigger when the schema registers it. Tables registered before this file ran (an existing cloud)
-- get them at the end of this file, their rows stamped with their `last_updated`: a till switching from
-- its `last_updated` checkpoint then finds every row it had not yet read after that checkpoint.

-- A rewrite that changes nothing a till reads keeps its stamp: the same row pushed again, or the
-- product's stock, which the cloud keeps from the movement ledger and no till takes from the cloud, or
-- the copies of money owed (72_money_figures.sql), which every till works out itself, or the first
-- arrival stamp (82_first_arrival.sql), which never changes once set.
-- Such a write brings no till anything new, and restamping it would send every product back to every
-- till after each sale. A product's missing quantity is the same: every till works it out from the
-- records it pulls.
CREATE OR REPLACE FUNCTION kov_cloud.stamp_arrival() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  v_own text[] := ARRAY['arrived_at', 'first_arrived_at', 'stock'] || kov_cloud.money_copy_columns(TG_TABLE_NAME)
                  || CASE WHEN TG_TABLE_NAME = 'product' THEN ARRAY['missing_quantity'] ELSE ARRAY[]::text[] END;
BEGIN
  IF TG_OP = 'UPDATE' AND (to_jsonb(NEW) - v_own) = (to_jsonb(OLD) - v_own) THEN
    NEW.arrived_at := OLD.arrived_at;
  ELSE
    NEW.arrived_at := clock_timestamp();
  END IF;
  RETURN NEW;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.stamp_arrival() FROM PUBLIC;

-- Column, backfill, index and trigger of one table; each step only when missing, so running it again
-- changes nothing. The backfill runs before the trigger exists, so it keeps `last_updated`.
CREATE OR REPLACE FUNCTION kov_cloud.install_arrival_stamp(p_table text, p_tenant_column text)
RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  v_rel regclass := to_regclass(format('public.%I', p_table));
BEGIN
  IF v_rel IS NULL THEN
    RETURN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_attribute
                 WHERE attrelid = v_rel AND attname = 'arrived_at' AND attnum > 0 AND NOT attisdropped) THEN
    EXECUTE format('ALTER TABLE public.%I ADD COLUMN arrived_at timestamptz', p_table);
    EXECUTE format('UPDATE public.%I SET arrived_at = coalesce(last_updated, clock_timestamp())', p_table);
  END IF;
  -- A till's page: its store's rows after its position, in arrival order. The store table is its own
  -- tenant (`uuid`).
  IF p_tenant_column = 'uuid' THEN
    EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON public.%I (uuid, arrived_at)',
                   'ix_' || p_table || '_arrival', p_table);
  ELSE
    EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON public.%I (%I, arrived_at, uuid)',
                   'ix_' || p_table || '_arrival', p_table, p_tenant_column);
  END IF;
  EXECUTE format('CREATE OR REPLACE TRIGGER kov_stamp_arrival BEFORE INSERT OR UPDATE ON public.%I '
                 'FOR EACH ROW EXECUTE FUNCTION kov_cloud.stamp_arrival()', p_table);
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.install_arrival_stamp(text, text) FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_arrival_stamp_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM kov_cloud.install_arrival_stamp(NEW.table_name, NEW.tenant_column);
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_arrival_stamp ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_arrival_stamp AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_arrival_stamp_on_registration();

-- Tables registered before this file ran get theirs now.
SELECT kov_cloud.install_arrival_stamp(table_name, tenant_column) FROM kov_cloud.synced_table;
