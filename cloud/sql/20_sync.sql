-- Server functions of synchronisation: the batched upsert the tills push through, and the server clock
-- they check their own against. Both run with the caller's rights, so the tenant policies apply.

CREATE OR REPLACE FUNCTION public.sync_server_time() RETURNS jsonb
LANGUAGE sql STABLE AS $$
  SELECT jsonb_build_object('server_time',
    to_char(kov_cloud.server_now() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"+00:00"'))
$$;

-- payload: {"batches": [{"table": t, "records": [wire rows]}, ...]}, worked through in list order.
-- Answer: {"batches": [{"table", "accepted", "stale", "clock_skew"}], "errors": [{"table", "code", "error"}]}.
--   clock_skew: last_updated later than the server clock plus the allowance; never written.
--   stale:      no field of the change was taken (each held one is newer); only a note of what gave
--               way is kept beside the row.
--   accepted:   written (inserted whole, or merged field by field into the stored row).
-- A record may carry `changed_fields` ({column: stamp}: the fields its change marks) and `changed_from`
-- ({column: value}: what they were changed from); one without marks counts as a change of every field
-- it carries at its last_updated (a new record, or a till of an earlier version). See 84_field_stamps.sql.
-- A batch is written as a whole or not at all: any SQL error (a missing parent, 23503, above all) undoes
-- the batch's writes, lists none of its records as accepted and adds a table-level error carrying the
-- SQL state and PostgreSQL's message. Record keys that are not columns of the table are ignored, since
-- tills add their identity fields to every row.
CREATE OR REPLACE FUNCTION public.sync_bulk_upsert(payload jsonb DEFAULT '{}') RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_batches jsonb := coalesce(payload -> 'batches', '[]'::jsonb);
  v_limit timestamptz := kov_cloud.server_now()
                         + make_interval(secs => kov_cloud.config_number('clock_skew_allowance_seconds', 300));
  v_results jsonb := '[]'::jsonb;
  v_errors jsonb := '[]'::jsonb;
  v_batch jsonb;
  v_table text;
  v_records jsonb;
  v_rel regclass;
  v_cols text;
  v_set text;
  v_names text[];
  v_unseen bigint;
  v_merged text;
  v_accepted jsonb;
  v_stale jsonb;
  v_skew jsonb;
BEGIN
  -- The merge stamps fields itself: the stamping trigger of other writes (84_field_stamps.sql) stands aside
  -- for the rest of the transaction, the figures the commit works out from the ledgers included.
  PERFORM set_config('kov.field_merge', 'on', true);
  IF jsonb_typeof(v_batches) <> 'array' THEN
    RAISE EXCEPTION 'payload.batches must be a list' USING ERRCODE = '22023';
  END IF;

  FOR v_batch IN SELECT value FROM jsonb_array_elements(v_batches) LOOP
    v_table := v_batch ->> 'table';
    v_records := v_batch -> 'records';
    v_accepted := '[]'::jsonb;
    v_stale := '[]'::jsonb;
    v_skew := '[]'::jsonb;

    IF v_table IS NULL OR NOT EXISTS (SELECT 1 FROM kov_cloud.synced_table WHERE table_name = v_table) THEN
      v_errors := v_errors || jsonb_build_object('table', v_table, 'code', '42P01',
                                                 'error', format('unknown table: %s', coalesce(v_table, '')));
    ELSIF jsonb_typeof(v_records) IS DISTINCT FROM 'array' THEN
      v_errors := v_errors || jsonb_build_object('table', v_table, 'code', '22023',
                                                 'error', 'records must be a list');
    ELSE
      BEGIN
        IF EXISTS (SELECT 1 FROM jsonb_array_elements(v_records) r
                   WHERE jsonb_typeof(r) <> 'object' OR coalesce(r ->> 'uuid', '') = ''
                      OR coalesce(r ->> 'last_updated', '') = '') THEN
          RAISE EXCEPTION 'every record needs a uuid and a last_updated' USING ERRCODE = '22023';
        END IF;

        SELECT coalesce(jsonb_agg(r ->> 'uuid'), '[]'::jsonb) INTO v_skew
        FROM jsonb_array_elements(v_records) r
        WHERE (r ->> 'last_updated')::timestamptz > v_limit;

        v_rel := format('public.%I', v_table)::regclass;
        -- the columns the batch carries, in table order (never the cloud's own field stamps)
        SELECT string_agg(format('%I', a.attname), ', ' ORDER BY a.attnum),
               array_agg(a.attname::text ORDER BY a.attnum),
               string_agg(format('kov_m.%I', a.attname), ', ' ORDER BY a.attnum) FILTER (WHERE a.attname <> 'uuid'),
               string_agg(format('%I', a.attname), ', ' ORDER BY a.attnum) FILTER (WHERE a.attname <> 'uuid')
          INTO v_cols, v_names, v_merged, v_set
        FROM pg_attribute a
        WHERE a.attrelid = v_rel AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated = ''
          AND a.attname <> 'field_stamps'
          AND a.attname IN (SELECT DISTINCT jsonb_object_keys(r) FROM jsonb_array_elements(v_records) r);

        -- One statement per batch. A uuid sent twice counts once, newest copy first. A record the cloud
        -- has no copy of is written whole; one it holds is merged field by field (merge_fields) from the
        -- copy locked here, so a concurrent writer's change is merged, never lost. What changes nothing
        -- is stale.
        EXECUTE format($sql$
          WITH input AS (
            SELECT DISTINCT ON (x.uuid) x.*
            FROM (SELECT p.*, r.ord,
                         CASE WHEN jsonb_typeof(r.rec -> 'changed_fields') = 'object'
                              THEN r.rec -> 'changed_fields' END AS kov_marks,
                         CASE WHEN jsonb_typeof(r.rec -> 'changed_from') = 'object'
                              THEN to_jsonb(jsonb_populate_record(NULL::%1$s, r.rec -> 'changed_from')) END AS kov_from
                  FROM jsonb_array_elements($1) WITH ORDINALITY AS r(rec, ord),
                       LATERAL jsonb_populate_record(NULL::%1$s, r.rec) AS p
                  WHERE (r.rec ->> 'last_updated')::timestamptz <= $2) AS x
            ORDER BY x.uuid, x.last_updated DESC, x.ord DESC),
          inserted AS (
            INSERT INTO %1$s AS kov_target (%2$s)
            SELECT %2$s FROM input
            ON CONFLICT (uuid) DO NOTHING
            RETURNING kov_target.uuid),
          held AS (
            SELECT t.uuid,
                   kov_cloud.merge_fields(to_jsonb(t), to_jsonb(i) - 'ord' - 'kov_marks' - 'kov_from',
                                          i.kov_marks, i.kov_from, $3, $4) AS merged
            FROM input i JOIN %1$s t ON t.uuid = i.uuid
            FOR UPDATE OF t),
          written AS (
            UPDATE %1$s AS kov_target
            SET (%3$s, field_stamps) = (SELECT %4$s, kov_m.field_stamps
                                        FROM jsonb_populate_record(kov_target, h.merged) AS kov_m)
            FROM held h
            WHERE kov_target.uuid = h.uuid AND h.merged IS NOT NULL
            RETURNING kov_target.uuid, (h.merged ->> 'kov_taken')::boolean AS taken)
          SELECT (SELECT coalesce(jsonb_agg(w.uuid), '[]'::jsonb)
                  FROM (SELECT uuid FROM inserted UNION SELECT uuid FROM written WHERE taken) w),
                 (SELECT coalesce(jsonb_agg(i.uuid), '[]'::jsonb) FROM input i
                  WHERE NOT EXISTS (SELECT 1 FROM inserted w WHERE w.uuid = i.uuid)
                    AND NOT EXISTS (SELECT 1 FROM written w WHERE w.uuid = i.uuid AND w.taken)),
                 (SELECT count(*) FROM input i
                  WHERE NOT EXISTS (SELECT 1 FROM inserted w WHERE w.uuid = i.uuid)
                    AND NOT EXISTS (SELECT 1 FROM held h WHERE h.uuid = i.uuid))
          $sql$,
          v_rel, v_cols, coalesce(v_set, 'last_updated'), coalesce(v_merged, 'kov_m.last_updated'))
        INTO v_accepted, v_stale, v_unseen
        USING v_records, v_limit, v_names, kov_cloud.request_device();
        -- A uuid that is taken yet not to be seen is a row of another store: never written over.
        IF v_unseen > 0 THEN
          RAISE EXCEPTION 'new row violates row-level security policy for table "%"', v_table
            USING ERRCODE = '42501';
        END IF;
      EXCEPTION WHEN OTHERS THEN
        v_accepted := '[]'::jsonb;
        v_stale := '[]'::jsonb;
        v_errors := v_errors || jsonb_build_object('table', v_table, 'code', SQLSTATE,
                                                   'error', SQLSTATE || ': ' || SQLERRM);
      END;
    END IF;

    v_results := v_results || jsonb_build_object('table', v_table, 'accepted', v_accepted,
                                                 'stale', v_stale, 'clock_skew', v_skew);
  END LOOP;

  RETURN jsonb_build_object('batches', v_results, 'errors', v_errors);
END
$$;

REVOKE EXECUTE ON FUNCTION public.sync_bulk_upsert(jsonb) FROM PUBLIC;
REVOKE EXECUTE ON FUNCTION public.sync_server_time() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.sync_bulk_upsert(jsonb), public.sync_server_time() TO kov_anon, kov_service;
