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
--   stale:      the stored row has a newer last_updated; left as it is.
--   accepted:   written (inserted, or merged over an older or equal stored copy).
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
  v_accepted jsonb;
  v_stale jsonb;
  v_skew jsonb;
BEGIN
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
        -- the columns the batch carries, in table order
        SELECT string_agg(format('%I', a.attname), ', ' ORDER BY a.attnum),
               string_agg(format('%I = EXCLUDED.%I', a.attname, a.attname), ', ' ORDER BY a.attnum)
                 FILTER (WHERE a.attname <> 'uuid')
          INTO v_cols, v_set
        FROM pg_attribute a
        WHERE a.attrelid = v_rel AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated = ''
          AND a.attname IN (SELECT DISTINCT jsonb_object_keys(r) FROM jsonb_array_elements(v_records) r);

        -- One statement per batch. A uuid sent twice counts once, newest copy first. The WHERE of the
        -- merge keeps a newer stored row even against a concurrent writer; what it skips is stale.
        EXECUTE format($sql$
          WITH input AS (
            SELECT DISTINCT ON (x.uuid) x.*
            FROM (SELECT p.*, r.ord
                  FROM jsonb_array_elements($1) WITH ORDINALITY AS r(rec, ord),
                       LATERAL jsonb_populate_record(NULL::%1$s, r.rec) AS p
                  WHERE (r.rec ->> 'last_updated')::timestamptz <= $2) AS x
            ORDER BY x.uuid, x.last_updated DESC, x.ord DESC),
          written AS (
            INSERT INTO %1$s AS kov_target (%2$s)
            SELECT %2$s FROM input
            ON CONFLICT (uuid) DO %3$s
            RETURNING kov_target.uuid)
          SELECT (SELECT coalesce(jsonb_agg(w.uuid), '[]'::jsonb) FROM written w),
                 (SELECT coalesce(jsonb_agg(i.uuid), '[]'::jsonb) FROM input i
                  WHERE NOT EXISTS (SELECT 1 FROM written w WHERE w.uuid = i.uuid))
          $sql$,
          v_rel, v_cols,
          CASE WHEN v_set IS NULL THEN 'NOTHING'
               ELSE 'UPDATE SET ' || v_set || ' WHERE kov_target.last_updated IS NULL'
                    || ' OR kov_target.last_updated <= EXCLUDED.last_updated' END)
        INTO v_accepted, v_stale
        USING v_records, v_limit;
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
