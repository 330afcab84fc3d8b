-- Report definitions and one row per generated report file.

-- kel:up
CREATE TABLE reports (
    id bigserial PRIMARY KEY,
    name text NOT NULL,
    definition jsonb NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX reports_name_ci ON reports (lower(name));

CREATE TABLE report_runs (
    id bigserial PRIMARY KEY,
    report_id bigint NOT NULL REFERENCES reports (id) ON DELETE CASCADE,
    period_start timestamptz NOT NULL,
    period_end timestamptz NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    file text NOT NULL DEFAULT '',
    emailed boolean NOT NULL DEFAULT false,
    error text NOT NULL DEFAULT '',
    UNIQUE (report_id, period_start)
);

-- kel:down
DROP TABLE report_runs;
DROP TABLE reports;
