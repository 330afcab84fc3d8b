-- An end to an account's access.

-- kel:up
ALTER TABLE users ADD COLUMN access_until timestamptz;

-- kel:down
ALTER TABLE users DROP COLUMN access_until;
