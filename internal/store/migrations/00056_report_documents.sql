-- Filled-in copies of a printed dashboard.

-- kel:up
CREATE TABLE report_documents (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    dashboard_id bigint NOT NULL REFERENCES report_dashboards (id) ON DELETE CASCADE,
    title text NOT NULL CHECK (length(title) BETWEEN 1 AND 120),
    period_from timestamptz NOT NULL,
    period_to timestamptz NOT NULL,
    "values" jsonb NOT NULL DEFAULT '{}',
    created_at timestamptz NOT NULL DEFAULT now(),
    created_by text NOT NULL DEFAULT ''
);
CREATE INDEX report_documents_dashboard ON report_documents (dashboard_id, created_at DESC);

-- kel:down
DROP TABLE report_documents;
