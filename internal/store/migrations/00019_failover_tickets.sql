-- The hash of a session's one-time failover ticket.

-- kel:up
ALTER TABLE sessions ADD COLUMN failover_hash bytea UNIQUE;

-- kel:down
ALTER TABLE sessions DROP COLUMN failover_hash;
