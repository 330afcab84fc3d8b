-- Whether an account signs in with its own password or against the company directory.

-- kel:up
ALTER TABLE users ADD COLUMN auth_source text NOT NULL DEFAULT 'local'
    CHECK (auth_source IN ('local', 'directory'));

-- kel:down
ALTER TABLE users DROP COLUMN auth_source;
