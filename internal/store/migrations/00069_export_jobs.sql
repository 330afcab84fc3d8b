-- Background exports of a screen table into a CSV file on the server.

-- kel:up
CREATE TABLE export_jobs (
    id bigserial PRIMARY KEY,
    user_id bigint REFERENCES users (id) ON DELETE CASCADE,
    username text NOT NULL DEFAULT '',
    table_id bigint NOT NULL,
    title text NOT NULL DEFAULT '',
    params jsonb NOT NULL DEFAULT '{}',
    status text NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'running', 'done', 'failed')),
    rows bigint NOT NULL DEFAULT 0,
    size_bytes bigint NOT NULL DEFAULT 0,
    file text NOT NULL DEFAULT '',
    error text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now(),
    finished_at timestamptz
);
CREATE INDEX export_jobs_user ON export_jobs (user_id, created_at DESC);

-- kel:down
DROP TABLE export_jobs;
