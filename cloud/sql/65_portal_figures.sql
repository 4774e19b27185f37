-- The owner portal's figures of a store, summed where the rows are: a year of a busy store is some
-- hundred thousand sales and twice as many lines, which the portal used to read whole over REST (about
-- 90 MB of JSON) only to add them up. Each function answers one JSON object with the sums a page shows.
--
-- They run with the caller's rights, so the tenant policies decide what they see exactly as for a REST
-- read: a portal key or a till's device key reaches its own store's rows, and a caller naming another
-- store gets the figures of no rows (zeros and empty lists), never an error that would tell the store
-- exists. Every figure counts live rows only (`deleted IS NOT TRUE`), and reads a missing amount as 0.
--
-- The tables they read come with the schema file, loaded after this one: the bodies are PL/pgSQL, whose
-- statements are planned when first run. Each call is planned for its own window (a month and a year
-- want different plans).

-- The sales of a store in [p_from, p_to) (one branch when p_branch_uuid is given) and the lines of
-- those sales:
--   revenue, tx, cogs, items_sold, discounts   totals (cogs: quantity x unit cost; discounts: unit
--                                              price x quantity x discount percent / 100)
--   days      [{day, revenue, cogs, tx}] by the day of sale_date, in day order
--   branches  [{branch_uuid, revenue, count, cost}]: revenue and count by the sale's branch, cost by
--             the line's own branch
--   payments  [{mode, total}]: "Unknown" for a sale without a mode; the mode of the newest sale first
--   products  [{product_uuid, name, revenue, cogs, qty}]: the p_top products of highest line revenue;
--             of equal revenue, the one sold first comes first (with p_newest_first, the one sold
--             last), then by uuid. A line without a product counts as "unknown"; a product that is not
--             a live product of the store is named "Unknown".
-- Three plain aggregations over the window, each a query of its own that PostgreSQL may spread over
-- parallel workers (a PL/pgSQL RETURN QUERY may use them; an expression or SELECT INTO may not): the
-- sales by (day, branch, mode), their lines by (day, line branch), and their lines by product. Every
-- figure is read off those few groups. A year of a busy store is some 100,000 sales and twice as many
-- lines; the lines are read from the range of the window in the kept lines, with no join.
CREATE OR REPLACE FUNCTION kov_cloud.portal_sale_groups(p_store_uuid text, p_from timestamptz, p_to timestamptz,
                                                        p_branch_uuid text)
RETURNS TABLE(day date, branch text, mode text, revenue float8, n bigint, newest timestamptz)
LANGUAGE plpgsql STABLE SET plan_cache_mode = force_custom_plan SET work_mem = '64MB' AS $$
BEGIN
  RETURN QUERY
  SELECT x.sale_date::date, coalesce(x.branch_uuid, ''), coalesce(nullif(x.payment_mode, ''), 'Unknown'),
         sum(x.total), count(*), max(x.sale_date)
  FROM public.sale x
  WHERE x.store_uuid = p_store_uuid AND x.deleted IS NOT TRUE
    AND x.sale_date >= p_from AND x.sale_date < p_to
    AND (p_branch_uuid IS NULL OR x.branch_uuid = p_branch_uuid)
  GROUP BY 1, 2, 3;
END
$$;

CREATE OR REPLACE FUNCTION kov_cloud.portal_line_groups(p_store_uuid text, p_from timestamptz, p_to timestamptz,
                                                        p_branch_uuid text)
RETURNS TABLE(day date, branch text, cost float8, qty float8, discount float8)
LANGUAGE plpgsql STABLE SET plan_cache_mode = force_custom_plan SET work_mem = '64MB' AS $$
BEGIN
  RETURN QUERY
  SELECT l.sale_date::date, coalesce(l.branch_uuid, ''), sum(l.quantity * l.unit_cost_price), sum(l.quantity),
         sum(l.unit_price * l.quantity * l.discount / 100)
  FROM kov_cloud.sale_line l
  WHERE l.store_uuid = p_store_uuid AND l.sale_date >= p_from AND l.sale_date < p_to
    AND (p_branch_uuid IS NULL OR l.sale_branch_uuid = p_branch_uuid)
  GROUP BY 1, 2;
END
$$;

-- The p_top products of highest line revenue, best first; of equal revenue the one sold first (with
-- p_newest_first the one sold last), then by uuid.
CREATE OR REPLACE FUNCTION kov_cloud.portal_product_groups(p_store_uuid text, p_from timestamptz, p_to timestamptz,
                                                           p_branch_uuid text, p_top integer, p_newest_first boolean)
RETURNS TABLE(product text, revenue float8, cost float8, qty float8)
LANGUAGE plpgsql STABLE SET plan_cache_mode = force_custom_plan SET work_mem = '64MB' AS $$
BEGIN
  RETURN QUERY
  SELECT coalesce(nullif(l.product_uuid, ''), 'unknown'), sum(l.line_total), sum(l.quantity * l.unit_cost_price),
         sum(l.quantity)
  FROM kov_cloud.sale_line l
  WHERE l.store_uuid = p_store_uuid AND l.sale_date >= p_from AND l.sale_date < p_to
    AND (p_branch_uuid IS NULL OR l.sale_branch_uuid = p_branch_uuid)
  GROUP BY 1
  ORDER BY 2 DESC, CASE WHEN p_newest_first THEN NULL ELSE min(l.sale_date) END,
           CASE WHEN p_newest_first THEN max(l.sale_date) END DESC, 1
  LIMIT greatest(p_top, 0);
END
$$;

-- The lines come from the lines kept with their sales' dates (kov_cloud.sale_line); with p_from_tables
-- they are found by joining the tables themselves instead, each sale's lines through their index, which
-- gives the same figures (the tests compare the two) more slowly.
CREATE OR REPLACE FUNCTION public.portal_sales_figures(p_store_uuid text, p_from timestamptz, p_to timestamptz,
                                                       p_branch_uuid text DEFAULT NULL, p_top integer DEFAULT 20,
                                                       p_newest_first boolean DEFAULT false,
                                                       p_from_tables boolean DEFAULT false)
RETURNS jsonb
LANGUAGE plpgsql STABLE SET plan_cache_mode = force_custom_plan SET work_mem = '64MB' AS $$
DECLARE
  v_sales jsonb;
  v_lines jsonb;
  v_products jsonb;
BEGIN
  SELECT coalesce(jsonb_agg(to_jsonb(g)), '[]'::jsonb) INTO v_sales
  FROM kov_cloud.portal_sale_groups(p_store_uuid, p_from, p_to, p_branch_uuid) g;

  IF p_from_tables THEN
    WITH z AS MATERIALIZED (
      SELECT x.sale_date::date AS day, coalesce(l.branch_uuid, '') AS branch,
             coalesce(nullif(l.product_uuid, ''), 'unknown') AS product,
             GROUPING(x.sale_date::date, coalesce(l.branch_uuid, ''), coalesce(nullif(l.product_uuid, ''), 'unknown'))
               AS g,
             sum(coalesce(l.quantity, 0)::float8 * coalesce(l.unit_cost_price, 0)) AS cost,
             sum(coalesce(l.quantity, 0)::float8) AS qty,
             sum(coalesce(l.line_total, 0)) AS revenue,
             sum(coalesce(l.unit_price, 0) * coalesce(l.quantity, 0)::float8 * coalesce(l.discount, 0)::float8 / 100)
               AS discount,
             min(x.sale_date) AS first_sold, max(x.sale_date) AS last_sold
      FROM public.sale x
      CROSS JOIN LATERAL (SELECT * FROM public.sale_item i
                          WHERE i.store_uuid = p_store_uuid AND i.sale_uuid = x.uuid AND i.deleted IS NOT TRUE
                          OFFSET 0) l
      WHERE x.store_uuid = p_store_uuid AND x.deleted IS NOT TRUE
        AND x.sale_date >= p_from AND x.sale_date < p_to
        AND (p_branch_uuid IS NULL OR x.branch_uuid = p_branch_uuid)
      GROUP BY GROUPING SETS ((1, 2), (3)))
    SELECT (SELECT coalesce(jsonb_agg(jsonb_build_object('day', z.day, 'branch', z.branch, 'cost', z.cost,
                                                         'qty', z.qty, 'discount', z.discount)), '[]'::jsonb)
            FROM z WHERE z.g = 1),
           (SELECT coalesce(jsonb_agg(jsonb_build_object('product', t.product, 'revenue', t.revenue, 'cost', t.cost,
                                                         'qty', t.qty) ORDER BY t.n), '[]'::jsonb)
            FROM (SELECT z.*, row_number() OVER (ORDER BY z.revenue DESC,
                                                          CASE WHEN p_newest_first THEN NULL ELSE z.first_sold END,
                                                          CASE WHEN p_newest_first THEN z.last_sold END DESC,
                                                          z.product) AS n
                  FROM z WHERE z.g = 6) t
            WHERE t.n <= greatest(p_top, 0))
    INTO v_lines, v_products;
  ELSE
    SELECT coalesce(jsonb_agg(to_jsonb(g)), '[]'::jsonb) INTO v_lines
    FROM kov_cloud.portal_line_groups(p_store_uuid, p_from, p_to, p_branch_uuid) g;
    SELECT coalesce(jsonb_agg(to_jsonb(t) ORDER BY t.n), '[]'::jsonb) INTO v_products
    FROM (SELECT g.*, row_number() OVER () AS n
          FROM kov_cloud.portal_product_groups(p_store_uuid, p_from, p_to, p_branch_uuid, p_top, p_newest_first) g) t;
  END IF;

  RETURN (
    WITH sg AS (SELECT * FROM jsonb_to_recordset(v_sales)
                  AS r(day date, branch text, mode text, revenue float8, n bigint, newest timestamptz)),
         lg AS (SELECT * FROM jsonb_to_recordset(v_lines)
                  AS r(day date, branch text, cost float8, qty float8, discount float8)),
         top AS (SELECT r.*, o.n
                 FROM jsonb_array_elements(v_products) WITH ORDINALITY AS o(e, n)
                 CROSS JOIN LATERAL jsonb_to_record(o.e) AS r(product text, revenue float8, cost float8, qty float8)),
         by_day AS (
           SELECT d.day, sum(d.revenue) AS revenue, sum(d.n) AS n, sum(d.cost) AS cost
           FROM (SELECT g.day, g.revenue, g.n, 0::float8 AS cost FROM sg g
                 UNION ALL SELECT g.day, 0, 0, g.cost FROM lg g) d
           GROUP BY d.day),
         by_branch AS (
           SELECT b.branch, sum(b.revenue) AS revenue, sum(b.n) AS n, sum(b.cost) AS cost
           FROM (SELECT g.branch, g.revenue, g.n, 0::float8 AS cost FROM sg g
                 UNION ALL SELECT g.branch, 0, 0, g.cost FROM lg g) b
           GROUP BY b.branch)
    SELECT jsonb_build_object(
      'revenue', coalesce((SELECT sum(g.revenue) FROM sg g), 0),
      'tx', coalesce((SELECT sum(g.n) FROM sg g), 0),
      'cogs', coalesce((SELECT sum(g.cost) FROM lg g), 0),
      'items_sold', coalesce((SELECT sum(g.qty) FROM lg g), 0),
      'discounts', coalesce((SELECT sum(g.discount) FROM lg g), 0),
      'days', coalesce((SELECT jsonb_agg(jsonb_build_object('day', to_char(d.day, 'YYYY-MM-DD'), 'revenue', d.revenue,
                                                            'cogs', d.cost, 'tx', d.n) ORDER BY d.day)
                        FROM by_day d), '[]'::jsonb),
      'branches', coalesce((SELECT jsonb_agg(jsonb_build_object('branch_uuid', b.branch, 'revenue', b.revenue,
                                                                'count', b.n, 'cost', b.cost) ORDER BY b.branch)
                            FROM by_branch b), '[]'::jsonb),
      'payments', coalesce((SELECT jsonb_agg(jsonb_build_object('mode', m.mode, 'total', m.total)
                                             ORDER BY m.newest DESC, m.mode)
                            FROM (SELECT g.mode, sum(g.revenue) AS total, max(g.newest) AS newest
                                  FROM sg g GROUP BY g.mode) m), '[]'::jsonb),
      'products', coalesce((SELECT jsonb_agg(jsonb_build_object('product_uuid', t.product,
                                                                'name', coalesce(nullif(p.name, ''), 'Unknown'),
                                                                'revenue', t.revenue, 'cogs', t.cost, 'qty', t.qty)
                                             ORDER BY t.n)
                            FROM top t
                            LEFT JOIN public.product p
                              ON p.uuid = t.product AND p.store_uuid = p_store_uuid AND p.deleted IS NOT TRUE),
                           '[]'::jsonb)));
END
$$;

-- The stock of a store's live products:
--   skus, units, cost_value, retail_value   count, and the sums of stock, stock x cost price and
--                                           stock x selling price
--   low_count   products whose stock is at or below their minimum level (a level not set, or 0, is 5)
--   low         the first p_low_rows of them in read order (last_updated, uuid), with the columns the
--               dashboard lists
CREATE OR REPLACE FUNCTION public.portal_stock_figures(p_store_uuid text, p_low_rows integer DEFAULT 10)
RETURNS jsonb
LANGUAGE plpgsql STABLE AS $$
BEGIN
  RETURN (
    WITH p AS MATERIALIZED (
      SELECT x.uuid, x.last_updated, x.name, x.stock, x.cost_price, x.selling_price, x.min_stock_level,
             x.category_uuid, coalesce(x.stock, 0)::float8 AS units,
             coalesce(x.stock, 0) <= CASE WHEN coalesce(x.min_stock_level, 0) = 0 THEN 5
                                          ELSE x.min_stock_level END AS low
      FROM public.product x
      WHERE x.store_uuid = p_store_uuid AND x.deleted IS NOT TRUE)
    SELECT jsonb_build_object(
      'skus', count(*),
      'units', coalesce(sum(units), 0),
      'cost_value', coalesce(sum(units * coalesce(cost_price, 0)), 0),
      'retail_value', coalesce(sum(units * coalesce(selling_price, 0)), 0),
      'low_count', count(*) FILTER (WHERE low),
      'low', (SELECT coalesce(jsonb_agg(to_jsonb(r) ORDER BY r.last_updated, r.uuid), '[]'::jsonb)
              FROM (SELECT uuid, last_updated, name, stock, cost_price, selling_price, min_stock_level,
                           category_uuid
                    FROM p WHERE low ORDER BY last_updated, uuid LIMIT greatest(p_low_rows, 0)) r))
    FROM p);
END
$$;

-- The outstanding balances of the store's open instruments (any status but "Settled" and "Cancelled"):
-- {debts, receivables}, the type matched without regard to case.
CREATE OR REPLACE FUNCTION public.portal_open_balances(p_store_uuid text)
RETURNS jsonb
LANGUAGE plpgsql STABLE AS $$
BEGIN
  RETURN (
    SELECT jsonb_build_object(
      'debts', coalesce(sum(coalesce(x.outstanding_balance, 0)) FILTER (WHERE lower(x.type) = 'debt'), 0),
      'receivables', coalesce(sum(coalesce(x.outstanding_balance, 0)) FILTER (WHERE lower(x.type) = 'receivable'), 0))
    FROM public.financial_instrument x
    WHERE x.store_uuid = p_store_uuid AND x.deleted IS NOT TRUE
      AND (x.status IS NULL OR x.status NOT IN ('Settled', 'Cancelled')));
END
$$;

-- What the finance page adds to the sales figures, over the days [p_from, p_to) (one branch when
-- p_branch_uuid is given; the instruments are the store's whatever the window and the branch):
--   expenses_by_category  [{name, total}] in name order: an expense without a live category of the
--                         store is "General"
--   total_opex, purchases  the sums of the expenses' amounts and of the purchases' total amounts
--   expense_trend         [{key, total}] by day, or by month with p_by_month, in key order
--   expenses              the first p_expense_rows expenses in read order (last_updated, uuid), every
--                         column, with `category` and `branch_name` ("All Branches" without a live
--                         branch of the store)
--   debts, receivables    the outstanding balances of the open instruments (any status but "Settled"
--                         and "Cancelled"), the type matched without regard to case
--   instruments           the first p_instrument_rows open instruments in read order
CREATE OR REPLACE FUNCTION public.portal_finance_figures(p_store_uuid text, p_from date, p_to date,
                                                         p_branch_uuid text DEFAULT NULL,
                                                         p_by_month boolean DEFAULT false,
                                                         p_expense_rows integer DEFAULT 50,
                                                         p_instrument_rows integer DEFAULT 20)
RETURNS jsonb
LANGUAGE plpgsql STABLE SET plan_cache_mode = force_custom_plan AS $$
BEGIN
  RETURN (
    WITH e AS MATERIALIZED (
      SELECT x.*, coalesce(c.name, 'General') AS category_name,
             CASE WHEN b.uuid IS NULL THEN to_jsonb('All Branches'::text) ELSE to_jsonb(b.name) END
               AS branch_label,
             left(to_char(x.date, 'YYYY-MM-DD'), CASE WHEN p_by_month THEN 7 ELSE 10 END) AS key
      FROM public.expense x
      LEFT JOIN public.expense_category c
        ON c.uuid = x.category_uuid AND c.store_uuid = p_store_uuid AND c.deleted IS NOT TRUE
      LEFT JOIN public.branch b
        ON b.uuid = x.branch_uuid AND b.store_uuid = p_store_uuid AND b.deleted IS NOT TRUE
      WHERE x.store_uuid = p_store_uuid AND x.deleted IS NOT TRUE
        AND x.date >= p_from AND x.date < p_to
        AND (p_branch_uuid IS NULL OR x.branch_uuid = p_branch_uuid)),
    fi AS MATERIALIZED (
      SELECT x.uuid, x.last_updated, x.type, x.outstanding_balance, x.status, x.due_date,
             x.lender_or_debtor_name
      FROM public.financial_instrument x
      WHERE x.store_uuid = p_store_uuid AND x.deleted IS NOT TRUE
        AND (x.status IS NULL OR x.status NOT IN ('Settled', 'Cancelled')))
    SELECT jsonb_build_object(
      'expenses_by_category',
        coalesce((SELECT jsonb_agg(jsonb_build_object('name', category_name, 'total', total) ORDER BY category_name)
                  FROM (SELECT category_name, sum(coalesce(amount, 0)) AS total FROM e GROUP BY category_name) g),
                 '[]'::jsonb),
      'total_opex', coalesce((SELECT sum(coalesce(amount, 0)) FROM e), 0),
      'expense_trend',
        coalesce((SELECT jsonb_agg(jsonb_build_object('key', key, 'total', total) ORDER BY key)
                  FROM (SELECT key, sum(coalesce(amount, 0)) AS total FROM e GROUP BY key) t), '[]'::jsonb),
      'expenses',
        coalesce((SELECT jsonb_agg(row ORDER BY n)
                  FROM (SELECT (to_jsonb(e) - 'category_name' - 'branch_label' - 'key')
                                 || jsonb_build_object('category', category_name, 'branch_name', branch_label)
                                 AS row,
                               row_number() OVER (ORDER BY last_updated, uuid) AS n
                        FROM e ORDER BY last_updated, uuid LIMIT greatest(p_expense_rows, 0)) r), '[]'::jsonb),
      'purchases',
        coalesce((SELECT sum(coalesce(x.total_amount, 0)) FROM public.purchase_expense x
                  WHERE x.store_uuid = p_store_uuid AND x.deleted IS NOT TRUE
                    AND x.date >= p_from AND x.date < p_to
                    AND (p_branch_uuid IS NULL OR x.branch_uuid = p_branch_uuid)), 0),
      'debts', coalesce((SELECT sum(coalesce(outstanding_balance, 0)) FROM fi WHERE lower(type) = 'debt'), 0),
      'receivables',
        coalesce((SELECT sum(coalesce(outstanding_balance, 0)) FROM fi WHERE lower(type) = 'receivable'), 0),
      'instruments',
        coalesce((SELECT jsonb_agg(to_jsonb(r) ORDER BY r.last_updated, r.uuid)
                  FROM (SELECT * FROM fi ORDER BY last_updated, uuid LIMIT greatest(p_instrument_rows, 0)) r),
                 '[]'::jsonb)));
END
$$;

REVOKE EXECUTE ON FUNCTION kov_cloud.portal_sale_groups(text, timestamptz, timestamptz, text),
  kov_cloud.portal_line_groups(text, timestamptz, timestamptz, text),
  kov_cloud.portal_product_groups(text, timestamptz, timestamptz, text, integer, boolean),
  public.portal_sales_figures(text, timestamptz, timestamptz, text, integer, boolean, boolean),
  public.portal_stock_figures(text, integer), public.portal_open_balances(text),
  public.portal_finance_figures(text, date, date, text, boolean, integer, integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION kov_cloud.portal_sale_groups(text, timestamptz, timestamptz, text),
  kov_cloud.portal_line_groups(text, timestamptz, timestamptz, text),
  kov_cloud.portal_product_groups(text, timestamptz, timestamptz, text, integer, boolean),
  public.portal_sales_figures(text, timestamptz, timestamptz, text, integer, boolean, boolean),
  public.portal_stock_figures(text, integer), public.portal_open_balances(text),
  public.portal_finance_figures(text, date, date, text, boolean, integer, integer) TO kov_anon, kov_service;
