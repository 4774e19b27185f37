-- A small cloud schema for the stand-in's own tests: six synchronised tables shaped like the real ones
-- (the synchronised-record columns, tenant columns, foreign keys), loaded the way the generated schema
-- will be: plain tables, then one kov_cloud.register_synced_table call per table, parents first.

CREATE TABLE store (
  uuid varchar(36) PRIMARY KEY,
  name varchar(100) NOT NULL,
  hostname varchar(255),
  location varchar(255),
  store_uuid varchar(36),
  owner_id varchar(36),
  created_at timestamptz NOT NULL DEFAULT now(),
  last_updated timestamptz,
  last_synced timestamptz,
  deleted boolean DEFAULT false,
  deleted_at timestamptz,
  vector_clock jsonb NOT NULL DEFAULT '{}'
);

-- The till registry: the tenant checks read device_key, activation_status, is_active, revoked_at and
-- the deletion marks of these rows.
CREATE TABLE device_registry (
  uuid varchar(36) PRIMARY KEY,
  device_uuid varchar(36),
  store_uuid varchar(36) REFERENCES store (uuid) ON DELETE SET NULL,
  branch_uuid varchar(36),
  device_name varchar(255) NOT NULL DEFAULT 'till',
  stable_identifier varchar(255) NOT NULL UNIQUE,
  activation_status varchar(50) DEFAULT 'pending',
  device_key varchar(255) UNIQUE,
  is_active boolean DEFAULT false,
  revoked_at timestamptz,
  revoked_reason text,
  created_at timestamptz NOT NULL DEFAULT now(),
  last_updated timestamptz,
  last_synced timestamptz,
  deleted boolean DEFAULT false,
  deleted_at timestamptz,
  vector_clock jsonb NOT NULL DEFAULT '{}'
);

CREATE TABLE branch (
  uuid varchar(36) PRIMARY KEY,
  store_uuid varchar(36) NOT NULL REFERENCES store (uuid) ON DELETE CASCADE,
  branch_uuid varchar(36),
  device_uuid varchar(36),
  name varchar(255) NOT NULL,
  code varchar(8),
  created_at timestamptz NOT NULL DEFAULT now(),
  last_updated timestamptz,
  last_synced timestamptz,
  deleted boolean DEFAULT false,
  deleted_at timestamptz,
  vector_clock jsonb NOT NULL DEFAULT '{}'
);

CREATE TABLE product (
  uuid varchar(36) PRIMARY KEY,
  device_uuid varchar(36),
  store_uuid varchar(36) REFERENCES store (uuid) ON DELETE SET NULL,
  branch_uuid varchar(36),
  name varchar(255) NOT NULL,
  sku varchar(64),
  price double precision,
  quantity numeric(10, 3),
  created_at timestamptz NOT NULL DEFAULT now(),
  last_updated timestamptz,
  last_synced timestamptz,
  deleted boolean DEFAULT false,
  deleted_at timestamptz,
  vector_clock jsonb NOT NULL DEFAULT '{}',
  CONSTRAINT uq_product_store_sku UNIQUE (store_uuid, sku)
);

CREATE TABLE sale (
  uuid varchar(36) PRIMARY KEY,
  device_uuid varchar(36),
  store_uuid varchar(36) REFERENCES store (uuid) ON DELETE SET NULL,
  branch_uuid varchar(36),
  total double precision,
  sale_date timestamptz,
  customer_name varchar(255),
  created_at timestamptz NOT NULL DEFAULT now(),
  last_updated timestamptz,
  last_synced timestamptz,
  deleted boolean DEFAULT false,
  deleted_at timestamptz,
  vector_clock jsonb NOT NULL DEFAULT '{}'
);

CREATE TABLE sale_item (
  uuid varchar(36) PRIMARY KEY,
  device_uuid varchar(36),
  store_uuid varchar(36) REFERENCES store (uuid) ON DELETE SET NULL,
  branch_uuid varchar(36),
  sale_uuid varchar(36) NOT NULL REFERENCES sale (uuid),
  product_uuid varchar(36) NOT NULL REFERENCES product (uuid),
  quantity numeric(10, 3),
  unit_price double precision,
  created_at timestamptz NOT NULL DEFAULT now(),
  last_updated timestamptz,
  last_synced timestamptz,
  deleted boolean DEFAULT false,
  deleted_at timestamptz,
  vector_clock jsonb NOT NULL DEFAULT '{}'
);

SELECT kov_cloud.register_synced_table('store', 'uuid');
SELECT kov_cloud.register_synced_table('device_registry');
SELECT kov_cloud.register_synced_table('branch');
SELECT kov_cloud.register_synced_table('product');
SELECT kov_cloud.register_synced_table('sale');
SELECT kov_cloud.register_synced_table('sale_item');

-- A table that is not synchronised and that a till may delete from, within its own store; its column
-- defaults serve the tests of missing=default.
CREATE TABLE note (
  uuid varchar(36) PRIMARY KEY,
  store_uuid varchar(36) REFERENCES store (uuid) ON DELETE CASCADE,
  body text NOT NULL,
  pinned boolean NOT NULL DEFAULT false,
  colour text DEFAULT 'yellow',
  created_at timestamptz NOT NULL DEFAULT now()
);
SELECT kov_cloud.protect_table('note');
GRANT DELETE ON note TO kov_anon;

-- Test functions for the RPC surface: named arguments of several types, defaults, the tenant context
-- as SQL sees it, and a set-returning function.
CREATE FUNCTION echo_request(p_text text, p_number integer DEFAULT NULL, p_object jsonb DEFAULT NULL)
RETURNS jsonb
LANGUAGE sql STABLE AS $$
  SELECT jsonb_build_object('text', p_text, 'number', p_number, 'object', p_object,
                            'role', current_user,
                            'headers', nullif(current_setting('request.headers', true), '')::jsonb)
$$;

CREATE FUNCTION products_cheaper_than(p_price double precision) RETURNS SETOF product
LANGUAGE sql STABLE AS $$
  SELECT * FROM product WHERE price < p_price ORDER BY price, uuid
$$;

-- A function that writes: refused by GET, which runs read-only.
CREATE FUNCTION add_note(p_body text) RETURNS integer
LANGUAGE sql VOLATILE AS $$
  INSERT INTO note (uuid, store_uuid, body) VALUES (gen_random_uuid()::text, kov_cloud.request_store(), p_body)
  RETURNING 1
$$;

REVOKE EXECUTE ON FUNCTION echo_request(text, integer, jsonb), products_cheaper_than(double precision),
  add_note(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION echo_request(text, integer, jsonb), products_cheaper_than(double precision),
  add_note(text) TO kov_anon, kov_service;

-- Granted to nobody: the gateway must not reach it.
CREATE FUNCTION ungranted_function() RETURNS integer LANGUAGE sql AS $$ SELECT 1 $$;
