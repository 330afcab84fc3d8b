-- Alarm definitions on tags, the state of alarms that are not normal, and the alarm
-- history.

-- kel:up
CREATE TABLE alarm_defs (
    id bigserial PRIMARY KEY,
    tag_id bigint NOT NULL REFERENCES tags (id) ON DELETE CASCADE,
    name text NOT NULL CHECK (length(name) BETWEEN 1 AND 100),
    condition text NOT NULL CHECK (condition IN ('gt', 'ge', 'lt', 'le', 'eq', 'ne', 'bad')),
    setpoint double precision NOT NULL DEFAULT 0,
    deadband double precision NOT NULL DEFAULT 0 CHECK (deadband >= 0),
    delay_ms integer NOT NULL DEFAULT 0 CHECK (delay_ms BETWEEN 0 AND 3600000),
    priority smallint NOT NULL DEFAULT 3 CHECK (priority BETWEEN 1 AND 4),
    message text NOT NULL DEFAULT '' CHECK (length(message) <= 200),
    enabled boolean NOT NULL DEFAULT true,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX alarm_defs_tag ON alarm_defs (tag_id);

CREATE TABLE alarm_state (
    key text PRIMARY KEY,
    kind text NOT NULL,
    def_id bigint,
    tag_id bigint,
    machine_id bigint NOT NULL,
    source text NOT NULL,
    name text NOT NULL,
    message text NOT NULL DEFAULT '',
    priority smallint NOT NULL,
    active boolean NOT NULL,
    acked boolean NOT NULL,
    active_at timestamptz NOT NULL,
    cleared_at timestamptz,
    acked_at timestamptz,
    acked_by text NOT NULL DEFAULT '',
    shelved_until timestamptz,
    shelved_by text NOT NULL DEFAULT '',
    value jsonb
);

CREATE TABLE alarm_events (
    id bigserial PRIMARY KEY,
    ts timestamptz NOT NULL DEFAULT now(),
    key text NOT NULL,
    kind text NOT NULL CHECK (kind IN ('active', 'clear', 'ack', 'shelve', 'unshelve')),
    priority smallint NOT NULL,
    source text NOT NULL,
    name text NOT NULL,
    message text NOT NULL DEFAULT '',
    value jsonb,
    username text NOT NULL DEFAULT '',
    note text NOT NULL DEFAULT ''
);
CREATE INDEX alarm_events_ts ON alarm_events (ts DESC);
CREATE INDEX alarm_events_key ON alarm_events (key, ts DESC);

-- kel:down
DROP TABLE alarm_events;
DROP TABLE alarm_state;
DROP TABLE alarm_defs;
