-- What each machine's OEE is computed from. Tags are plain ids: a tag that is gone
-- shows as missing.

-- kel:up
CREATE TABLE oee_configs (
    machine_id bigint PRIMARY KEY REFERENCES machines (id) ON DELETE CASCADE,
    running_tag_id bigint NOT NULL,
    count_tag_id bigint NOT NULL,
    count_is_good boolean NOT NULL DEFAULT false,
    reject_tag_id bigint,
    ideal_per_hour double precision NOT NULL CHECK (ideal_per_hour > 0),
    planned_shifts text[] NOT NULL DEFAULT '{}',
    reason_tag_id bigint,
    reason_codes jsonb NOT NULL DEFAULT '{}',
    min_stop_minutes integer NOT NULL DEFAULT 5 CHECK (min_stop_minutes BETWEEN 0 AND 1440),
    updated_at timestamptz NOT NULL DEFAULT now(),
    updated_by text NOT NULL DEFAULT ''
);

-- kel:down
DROP TABLE oee_configs;
