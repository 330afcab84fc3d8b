-- The formula of a tag, a data-table column's own logging interval, and electronic
-- signatures on generated reports.

-- kel:up
ALTER TABLE tags ADD COLUMN formula text NOT NULL DEFAULT '';
ALTER TABLE data_table_columns ADD COLUMN interval_ms integer
    CHECK (interval_ms IS NULL OR interval_ms BETWEEN 100 AND 86400000);
CREATE TABLE report_signatures (
    id bigserial PRIMARY KEY,
    run_id bigint NOT NULL REFERENCES report_runs (id) ON DELETE CASCADE,
    username text NOT NULL,
    meaning text NOT NULL,
    reason text NOT NULL DEFAULT '',
    file_hash text NOT NULL,
    signed_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (run_id, username, meaning)
);

-- kel:down
DROP TABLE report_signatures;
ALTER TABLE data_table_columns DROP COLUMN interval_ms;
ALTER TABLE tags DROP COLUMN formula;
