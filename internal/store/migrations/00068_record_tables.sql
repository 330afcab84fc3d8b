-- Tables that people fill in, their rows and field history, and saved views of screen
-- tables.

-- kel:up
CREATE TABLE record_tables (
    id bigserial PRIMARY KEY,
    name text NOT NULL UNIQUE CHECK (length(name) BETWEEN 1 AND 80),
    description text NOT NULL DEFAULT '' CHECK (length(description) <= 1000),
    columns jsonb NOT NULL DEFAULT '[]',
    options jsonb NOT NULL DEFAULT '{}',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE record_rows (
    id bigserial PRIMARY KEY,
    table_id bigint NOT NULL REFERENCES record_tables (id) ON DELETE CASCADE,
    data jsonb NOT NULL DEFAULT '{}',
    status text NOT NULL DEFAULT 'draft' CHECK (status IN ('draft', 'approved')),
    revision integer NOT NULL DEFAULT 0,
    version integer NOT NULL DEFAULT 1,
    created_at timestamptz NOT NULL DEFAULT now(),
    created_by text NOT NULL DEFAULT '',
    updated_at timestamptz NOT NULL DEFAULT now(),
    updated_by text NOT NULL DEFAULT '',
    approved_at timestamptz,
    approved_by text NOT NULL DEFAULT '',
    approved_role text NOT NULL DEFAULT '',
    approve_comment text NOT NULL DEFAULT '',
    deleted_at timestamptz,
    deleted_by text NOT NULL DEFAULT '',
    delete_reason text NOT NULL DEFAULT ''
);
CREATE INDEX record_rows_table ON record_rows (table_id, id);

CREATE TABLE record_history (
    id bigserial PRIMARY KEY,
    table_id bigint NOT NULL REFERENCES record_tables (id) ON DELETE CASCADE,
    row_id bigint NOT NULL,
    ts timestamptz NOT NULL DEFAULT now(),
    username text NOT NULL DEFAULT '',
    action text NOT NULL,
    field text NOT NULL DEFAULT '',
    old_value jsonb,
    new_value jsonb,
    reason text NOT NULL DEFAULT '',
    revision integer NOT NULL DEFAULT 0
);
CREATE INDEX record_history_row ON record_history (row_id, ts);

CREATE TABLE table_views (
    id bigserial PRIMARY KEY,
    table_key text NOT NULL CHECK (length(table_key) BETWEEN 1 AND 200),
    name text NOT NULL CHECK (length(name) BETWEEN 1 AND 80),
    owner_id bigint REFERENCES users (id) ON DELETE CASCADE,
    role text NOT NULL DEFAULT '' CHECK (role IN ('', 'viewer', 'user', 'supervisor', 'admin')),
    is_default boolean NOT NULL DEFAULT false,
    layout jsonb NOT NULL DEFAULT '{}',
    created_by text NOT NULL DEFAULT '',
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX table_views_key ON table_views (table_key);

-- kel:down
DROP TABLE table_views;
DROP TABLE record_history;
DROP TABLE record_rows;
DROP TABLE record_tables;
