-- An account's own idle sign-out; null leaves the site setting in force.

-- kel:up
ALTER TABLE users
    ADD COLUMN idle_enabled boolean,
    ADD COLUMN idle_minutes integer CHECK (idle_minutes BETWEEN 1 AND 1440);

-- kel:down
ALTER TABLE users DROP COLUMN idle_minutes, DROP COLUMN idle_enabled;
