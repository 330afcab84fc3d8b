-- Hourly summaries of historian columns, with their retention and progress on the data
-- table.

-- kel:up
CREATE TABLE history_rollups (
    column_id bigint NOT NULL REFERENCES data_table_columns (id) ON DELETE CASCADE,
    hour timestamptz NOT NULL,
    n integer NOT NULL,
    avg double precision NOT NULL,
    min double precision NOT NULL,
    max double precision NOT NULL,
    last double precision NOT NULL,
    PRIMARY KEY (column_id, hour)
);
ALTER TABLE data_tables
    ADD COLUMN rollup_retention_days integer NOT NULL DEFAULT 0 CHECK (rollup_retention_days >= 0),
    ADD COLUMN rolled_until timestamptz;

-- kel:down
ALTER TABLE data_tables DROP COLUMN rolled_until, DROP COLUMN rollup_retention_days;
DROP TABLE history_rollups;
