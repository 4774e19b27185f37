-- An asset revalued on two tills apart, in the cloud: its value is the last revaluation's, in the order
-- of their dates, then of the time each was recorded, as its valuer entered it (models/done_once.cpp
-- has the tills' rule). Without this the cloud would keep the value of whichever till pushed its asset
-- last, and the owner portal could show a value no till holds.
--
-- When: a push's revaluations and assets note the asset (`revaluation`); the work runs at the commit
-- with the other figures (68_figures_at_commit.sql). An asset with fewer than two live revaluations
-- keeps what its till wrote.

CREATE OR REPLACE FUNCTION kov_cloud.revaluation_note() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF TG_ARGV[0] = 'history' THEN
    PERFORM kov_cloud.note_figures_due('revaluation', array_agg(r.asset_uuid), array_agg(r.store_uuid))
    FROM kov_revaluation_rows r;
  ELSE
    PERFORM kov_cloud.note_figures_due('revaluation', array_agg(r.uuid), array_agg(r.store_uuid))
    FROM kov_revaluation_rows r;
  END IF;
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.revaluation_note() FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.revaluations_settle_due(p_tx bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_tx bigint := p_tx;
BEGIN
  WITH ordered AS (
    SELECT h.asset_uuid, h.store_uuid, h.new_value, h.revaluation_date, h.reason,
           count(*) OVER (PARTITION BY h.asset_uuid) AS made,
           row_number() OVER (PARTITION BY h.asset_uuid
                              ORDER BY h.revaluation_date DESC NULLS LAST, h.created_at DESC NULLS LAST,
                                       h.uuid COLLATE "C" DESC) AS from_last
    FROM kov_cloud.figure_due d
    JOIN public.asset_revaluation_history h
      ON h.asset_uuid = d.uuid AND coalesce(h.store_uuid, '') = d.store_uuid AND h.deleted IS NOT TRUE
    WHERE d.txid = v_tx AND d.kind = 'revaluation'),
  last AS (SELECT * FROM ordered WHERE from_last = 1 AND made > 1)
  UPDATE public.asset a
  SET current_value = last.new_value::float8, last_revaluation_date = last.revaluation_date,
      revaluation_reason = last.reason
  FROM last
  WHERE a.uuid = last.asset_uuid AND a.store_uuid IS NOT DISTINCT FROM last.store_uuid
    AND (a.current_value IS DISTINCT FROM last.new_value::float8
         OR a.last_revaluation_date IS DISTINCT FROM last.revaluation_date
         OR a.revaluation_reason IS DISTINCT FROM last.reason);
END
$$;
REVOKE EXECUTE ON FUNCTION kov_cloud.revaluations_settle_due(bigint) FROM PUBLIC;

CREATE OR REPLACE FUNCTION kov_cloud.install_revaluation_figures_on_registration() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF (SELECT count(*) FROM kov_cloud.synced_table WHERE table_name IN ('asset', 'asset_revaluation_history')) <> 2
     OR to_regclass('public.asset_revaluation_history') IS NULL
     OR EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = to_regclass('public.asset_revaluation_history')
                AND tgname = 'kov_revaluation_note_insert') THEN
    RETURN NULL;
  END IF;
  CREATE INDEX IF NOT EXISTS ix_asset_revaluation_history_asset ON public.asset_revaluation_history (asset_uuid);
  PERFORM kov_cloud.create_change_triggers('asset_revaluation_history', 'kov_revaluation_note_',
                                           'kov_revaluation_rows', 'kov_cloud.revaluation_note(''history'')');
  PERFORM kov_cloud.create_change_triggers('asset', 'kov_revaluation_note_', 'kov_revaluation_rows',
                                           'kov_cloud.revaluation_note(''asset'')');
  RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS kov_install_revaluation_figures ON kov_cloud.synced_table;
CREATE TRIGGER kov_install_revaluation_figures AFTER INSERT ON kov_cloud.synced_table
  FOR EACH ROW EXECUTE FUNCTION kov_cloud.install_revaluation_figures_on_registration();
