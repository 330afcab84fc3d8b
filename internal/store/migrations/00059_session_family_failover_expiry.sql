-- Sessions copied from another tab form a family; failover tickets get a short life of
-- their own and name the server that issued them.

-- kel:up
ALTER TABLE sessions
    ADD COLUMN parent_id text,
    ADD COLUMN failover_expires timestamptz,
    ADD COLUMN failover_issuer text NOT NULL DEFAULT '';
CREATE INDEX sessions_parent ON sessions (parent_id) WHERE parent_id IS NOT NULL;

-- kel:down
DROP INDEX sessions_parent;
ALTER TABLE sessions DROP COLUMN failover_issuer, DROP COLUMN failover_expires, DROP COLUMN parent_id;
