-- The on/off history of the server, its services, the database and each device.

-- kel:up
CREATE TABLE system_events (
    id bigserial PRIMARY KEY,
    ts timestamptz NOT NULL,
    kind text NOT NULL CHECK (kind IN ('server', 'service', 'device', 'database')),
    subject text NOT NULL,
    event text NOT NULL,
    detail text NOT NULL DEFAULT '',
    username text NOT NULL DEFAULT ''
);
CREATE INDEX system_events_ts ON system_events (ts DESC);
CREATE INDEX system_events_subject ON system_events (kind, subject, ts);

-- kel:down
DROP TABLE system_events;
