-- Connections to outside databases; writing through one is off until turned on.

-- kel:up
CREATE TABLE sql_connections (
    id bigserial PRIMARY KEY,
    name text NOT NULL,
    engine text NOT NULL CHECK (engine IN ('postgres', 'sqlserver', 'mysql', 'oracle')),
    host text NOT NULL,
    port integer NOT NULL CHECK (port BETWEEN 1 AND 65535),
    database text NOT NULL,
    username text NOT NULL DEFAULT '',
    password bytea,
    tls text NOT NULL DEFAULT 'require' CHECK (tls IN ('off', 'require', 'verify')),
    allow_write boolean NOT NULL DEFAULT false,
    write_role text NOT NULL DEFAULT 'admin' CHECK (write_role IN ('supervisor', 'admin')),
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX sql_connections_name_ci ON sql_connections (lower(name));

-- kel:down
DROP TABLE sql_connections;
