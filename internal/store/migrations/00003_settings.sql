-- Small settings shared by every user and changed at run time, as JSON by key.

-- kel:up
CREATE TABLE settings (
    key text PRIMARY KEY CHECK (key ~ '^[a-z][a-z0-9_]{0,62}$'),
    value jsonb NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT now()
);

-- kel:down
DROP TABLE settings;
