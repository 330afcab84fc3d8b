-- Internal machines (simulated ones whose tags live inside the server), the signal of a
-- simulated tag, and the retained values of internal tags.

-- kel:up
ALTER TABLE machines ADD COLUMN internal boolean NOT NULL DEFAULT false,
    ADD CONSTRAINT machines_internal_simulated CHECK (NOT internal OR simulated);
ALTER TABLE tags ADD COLUMN simulation jsonb;
CREATE TABLE internal_values (
    tag_id bigint PRIMARY KEY REFERENCES tags (id) ON DELETE CASCADE,
    value jsonb NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT now()
);

-- kel:down
DROP TABLE internal_values;
ALTER TABLE tags DROP COLUMN simulation;
ALTER TABLE machines DROP CONSTRAINT machines_internal_simulated, DROP COLUMN internal;
