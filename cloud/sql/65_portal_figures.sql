-- The owner portal's figures of a store, summed where the rows are: a year of a busy store is some
-- hundred thousand sales and twice as many lines, which the portal used to read whole over REST (about
-- 90 MB of JSON) only to add them up. Each function answers one JSON object with the sums a page shows.
--
-- They run with the caller's rights, so the tenant policies decide what they see exactly as for a REST
-- read: a portal key or a till's device key reaches its own store's rows, and a caller naming another
-- store gets the figures of no rows (zeros and empty lists), never an error that would tell the store
-- exists. Every figure counts live rows only (`deleted IS NOT TRUE`), and reads a missing amount as 0.
--
-- The bodies are PL/pgSQL so that this file loads before the schema file creates the tables they read.
-- Each call is planned for its own window (a month and a year want different plans).

-- The sales of a store in [p_from, p_to) (one branch when p_branch_uuid is given) and the lines of
-- those sales:
--   revenue, tx, cogs, items_sold, discounts   totals (cogs: quantity x unit cost; discounts: unit
--                                              price x quantity x discount percent / 100)
--   days      [{day, revenue, cogs, tx}] by the day of sale_date, in day order
--   branches  [{branch_uuid, revenue, count, cost}]: revenue and count by the sale's branch, cost by
--             the line's own branch
--   payments  [{mode, total}]: "Unknown" for a sale without a mode; the mode of the newest sale first
--   products  [{product_uuid, name, revenue, cogs, qty}]: the p_top products of highest line revenue;
--             equal revenue keeps the order in which the products are first met walking the sales in
--             read order (last_updated, uuid), or newest sale first with p_newest_first, and each
--             sale's lines in read order. A line without a product counts as "unknown"; a product that
--             is not a live product of the store is named "Unknown".
CREATE OR REPLACE FUNCTION public.portal_sales_figures(p_store_uuid text, p_from timestamptz, p_to timestamptz,
                                                       p_branch_uuid text DEFAULT NULL, p_top integer DEFAULT 20,
                                                       p_newest_first boolean DEFAULT false)
RETURNS jsonb
LANGUAGE plpgsql STABLE SET plan_cache_mode = force_custom_plan AS $$
BEGIN
  RETURN (
    WITH s AS MATERIALIZED (
      SELECT x.uuid, x.total, x.sale_date, x.last_updated, x.branch_uuid, x.payment_mode,
             to_char(x.sale_date, 'YYYY-MM-DD') AS day
      FROM public.sale x
      WHERE x.store_uuid = p_store_uuid AND x.deleted IS NOT TRUE
        AND x.sale_date >= p_from AND x.sale_date < p_to
        AND (p_branch_uuid IS NULL OR x.branch_uuid = p_branch_uuid)),
    i AS MATERIALIZED (
      SELECT coalesce(nullif(l.product_uuid, ''), 'unknown') AS product, l.branch_uuid,
             coalesce(l.quantity, 0)::float8 AS qty,
             coalesce(l.quantity, 0)::float8 * coalesce(l.unit_cost_price, 0) AS cost,
             coalesce(l.line_total, 0) AS line_total,
             coalesce(l.unit_price, 0) * coalesce(l.quantity, 0)::float8 * coalesce(l.discount, 0)::float8 / 100
               AS discount,
             l.last_updated, l.uuid, s.day, s.sale_date AS sale_date, s.last_updated AS sale_updated,
             s.uuid AS sale_uuid
      FROM public.sale_item l JOIN s ON s.uuid = l.sale_uuid
      WHERE l.store_uuid = p_store_uuid AND l.deleted IS NOT TRUE),
    prod AS (
      SELECT product, sum(line_total) AS revenue, sum(cost) AS cogs, sum(qty) AS qty FROM i GROUP BY product),
    -- Only products that reach the list need their first meeting: those at or above the p_top-th revenue.
    cut AS (SELECT revenue FROM prod ORDER BY revenue DESC OFFSET greatest(p_top, 1) - 1 LIMIT 1),
    cand AS (SELECT * FROM prod WHERE revenue >= coalesce((SELECT revenue FROM cut), '-Infinity'::float8)),
    firsts AS (
      SELECT DISTINCT ON (i.product) i.product, CASE WHEN p_newest_first THEN i.sale_date END AS k0,
             i.sale_updated, i.sale_uuid, i.last_updated, i.uuid
      FROM i WHERE i.product IN (SELECT product FROM cand)
      ORDER BY i.product, 2 DESC NULLS LAST, i.sale_updated, i.sale_uuid, i.last_updated, i.uuid),
    top AS (
      SELECT c.product, c.revenue, c.cogs, c.qty,
             row_number() OVER (ORDER BY c.revenue DESC, f.k0 DESC NULLS LAST, f.sale_updated, f.sale_uuid,
                                         f.last_updated, f.uuid) AS n
      FROM cand c JOIN firsts f ON f.product = c.product),
    days AS (SELECT day, sum(total) AS revenue, count(*) AS tx FROM s GROUP BY day),
    day_cost AS (SELECT day, sum(cost) AS cogs FROM i GROUP BY day),
    b_sales AS (SELECT coalesce(branch_uuid, '') AS branch_uuid, sum(total) AS revenue, count(*) AS n
                FROM s GROUP BY 1),
    b_cost AS (SELECT coalesce(branch_uuid, '') AS branch_uuid, sum(cost) AS cost FROM i GROUP BY 1),
    pay AS (SELECT coalesce(nullif(payment_mode, ''), 'Unknown') AS mode, sum(total) AS total,
                   max(sale_date) AS newest
            FROM s GROUP BY 1)
    SELECT jsonb_build_object(
      'revenue', coalesce((SELECT sum(total) FROM s), 0),
      'tx', (SELECT count(*) FROM s),
      'cogs', coalesce((SELECT sum(cost) FROM i), 0),
      'items_sold', coalesce((SELECT sum(qty) FROM i), 0),
      'discounts', coalesce((SELECT sum(discount) FROM i), 0),
      'days', coalesce((SELECT jsonb_agg(jsonb_build_object('day', d.day, 'revenue', d.revenue,
                                                            'cogs', coalesce(c.cogs, 0), 'tx', d.tx)
                                         ORDER BY d.day)
                        FROM days d LEFT JOIN day_cost c ON c.day = d.day), '[]'::jsonb),
      'branches', coalesce((SELECT jsonb_agg(jsonb_build_object(
                                    'branch_uuid', coalesce(a.branch_uuid, b.branch_uuid),
                                    'revenue', coalesce(a.revenue, 0), 'count', coalesce(a.n, 0),
                                    'cost', coalesce(b.cost, 0)))
                            FROM b_sales a FULL JOIN b_cost b ON b.branch_uuid = a.branch_uuid), '[]'::jsonb),
      'payments', coalesce((SELECT jsonb_agg(jsonb_build_object('mode', mode, 'total', total)
                                             ORDER BY newest DESC, mode)
                            FROM pay), '[]'::jsonb),
      'products', coalesce((SELECT jsonb_agg(jsonb_build_object(
                                    'product_uuid', t.product,
                                    'name', coalesce(nullif(p.name, ''), 'Unknown'),
                                    'revenue', t.revenue, 'cogs', t.cogs, 'qty', t.qty) ORDER BY t.n)
                            FROM top t
                            LEFT JOIN public.product p
                              ON p.uuid = t.product AND p.store_uuid = p_store_uuid AND p.deleted IS NOT TRUE
                            WHERE t.n <= greatest(p_top, 0)), '[]'::jsonb)));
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

REVOKE EXECUTE ON FUNCTION public.portal_sales_figures(text, timestamptz, timestamptz, text, integer, boolean),
  public.portal_stock_figures(text, integer),
  public.portal_finance_figures(text, date, date, text, boolean, integer, integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.portal_sales_figures(text, timestamptz, timestamptz, text, integer, boolean),
  public.portal_stock_figures(text, integer),
  public.portal_finance_figures(text, date, date, text, boolean, integer, integer) TO kov_anon, kov_service;
