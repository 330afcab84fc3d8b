-- Machines served by a simulator inside the server.

-- kel:up
ALTER TABLE machines ADD COLUMN simulated boolean NOT NULL DEFAULT false;
CREATE INDEX machines_simulated_idx ON machines (id) WHERE simulated;

-- kel:down
DROP INDEX machines_simulated_idx;
ALTER TABLE machines DROP COLUMN simulated;
