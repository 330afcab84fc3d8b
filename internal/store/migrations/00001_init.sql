-- First schema: accounts, production lines, machines with their register groups and
-- tags, data tables with their columns, and the audit log. Historian tables live in
-- the schema data, one per data table, made at run time.

-- kel:up
CREATE SCHEMA IF NOT EXISTS data;

CREATE TABLE users (
    id bigserial PRIMARY KEY,
    username text NOT NULL UNIQUE,
    password_hash text NOT NULL,
    role text NOT NULL CHECK (role IN ('admin', 'engineer', 'viewer')),
    created_at timestamptz NOT NULL DEFAULT now(),
    last_login timestamptz
);

CREATE TABLE lines (
    id bigserial PRIMARY KEY,
    name text NOT NULL,
    slug text NOT NULL,
    description text NOT NULL DEFAULT '',
    sort_order integer NOT NULL DEFAULT 0,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX lines_name_ci ON lines (lower(name));
CREATE UNIQUE INDEX lines_slug ON lines (slug);

CREATE TABLE machines (
    id bigserial PRIMARY KEY,
    name text NOT NULL CHECK (name ~ '^[a-zA-Z0-9_-]{3,32}$'),
    line_id bigint REFERENCES lines (id) ON DELETE SET NULL,
    protocol text NOT NULL CHECK (protocol IN ('modbus_tcp')),
    ip text NOT NULL,
    port integer NOT NULL DEFAULT 502 CHECK (port BETWEEN 1 AND 65535),
    unit_id integer NOT NULL DEFAULT 1 CHECK (unit_id BETWEEN 0 AND 255),
    scan_ms integer NOT NULL DEFAULT 1000 CHECK (scan_ms BETWEEN 100 AND 60000),
    timeout_ms integer NOT NULL DEFAULT 1000 CHECK (timeout_ms BETWEEN 100 AND 30000),
    address_base smallint NOT NULL DEFAULT 0 CHECK (address_base IN (0, 1)),
    enabled boolean NOT NULL DEFAULT true,
    description text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX machines_name_ci ON machines (lower(name));
CREATE INDEX machines_line_id ON machines (line_id);

CREATE TABLE register_groups (
    id bigserial PRIMARY KEY,
    machine_id bigint NOT NULL REFERENCES machines (id) ON DELETE CASCADE,
    name text NOT NULL DEFAULT '',
    register_type text NOT NULL
        CHECK (register_type IN ('coil', 'discrete_input', 'holding_register', 'input_register')),
    start_address integer NOT NULL CHECK (start_address BETWEEN 0 AND 65535),
    end_address integer NOT NULL CHECK (end_address BETWEEN 0 AND 65535),
    sort_order integer NOT NULL DEFAULT 0,
    CHECK (end_address >= start_address)
);

CREATE TABLE tags (
    id bigserial PRIMARY KEY,
    group_id bigint NOT NULL REFERENCES register_groups (id) ON DELETE RESTRICT,
    machine_id bigint NOT NULL REFERENCES machines (id) ON DELETE RESTRICT,
    name text NOT NULL CHECK (name ~ '^[a-zA-Z][a-zA-Z0-9_]{0,62}$'),
    address integer NOT NULL,
    data_type text NOT NULL CHECK (data_type IN ('BOOL', 'INT16', 'UINT16', 'INT32', 'UINT32',
        'INT64', 'UINT64', 'FLOAT32', 'FLOAT64', 'STRING')),
    bit_index smallint CHECK (bit_index BETWEEN 0 AND 15),
    byte_order text NOT NULL DEFAULT 'ABCD' CHECK (byte_order IN ('ABCD', 'CDAB', 'BADC', 'DCBA')),
    string_length integer CHECK (string_length BETWEEN 1 AND 250),
    scale double precision NOT NULL DEFAULT 1,
    "offset" double precision NOT NULL DEFAULT 0,
    unit text NOT NULL DEFAULT '',
    description text NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX tags_machine_name_ci ON tags (machine_id, lower(name));
CREATE INDEX tags_machine_id ON tags (machine_id);

CREATE TABLE data_tables (
    id bigserial PRIMARY KEY,
    name text NOT NULL UNIQUE CHECK (name ~ '^[a-z][a-z0-9_]{2,47}$'),
    description text NOT NULL DEFAULT '',
    log_mode text NOT NULL DEFAULT 'interval' CHECK (log_mode IN ('interval', 'on_change')),
    interval_ms integer NOT NULL DEFAULT 1000 CHECK (interval_ms BETWEEN 100 AND 3600000),
    retention_days integer NOT NULL DEFAULT 90 CHECK (retention_days >= 0),
    enabled boolean NOT NULL DEFAULT true,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE data_table_columns (
    id bigserial PRIMARY KEY,
    data_table_id bigint NOT NULL REFERENCES data_tables (id) ON DELETE CASCADE,
    tag_id bigint REFERENCES tags (id) ON DELETE RESTRICT,
    column_name text NOT NULL CHECK (column_name ~ '^[a-z][a-z0-9_]{0,62}$'),
    column_type text NOT NULL,
    active boolean NOT NULL DEFAULT true,
    sort_order integer NOT NULL DEFAULT 0,
    UNIQUE (data_table_id, column_name)
);

CREATE TABLE audit_log (
    id bigserial PRIMARY KEY,
    ts timestamptz NOT NULL DEFAULT now(),
    username text NOT NULL,
    action text NOT NULL,
    entity text NOT NULL,
    entity_id bigint,
    "before" jsonb,
    "after" jsonb,
    "sql" text
);

-- kel:down
DROP TABLE audit_log;
DROP TABLE data_table_columns;
DROP TABLE data_tables;
DROP TABLE tags;
DROP TABLE register_groups;
DROP TABLE machines;
DROP TABLE lines;
DROP TABLE users;
-- Refuses while historian tables remain.
DROP SCHEMA IF EXISTS data;
