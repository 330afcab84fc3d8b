-- Production-line lists on menu entries and on accounts; empty means everywhere.

-- kel:up
ALTER TABLE navigation_items ADD COLUMN line_ids bigint[] NOT NULL DEFAULT '{}';
ALTER TABLE users ADD COLUMN line_ids bigint[] NOT NULL DEFAULT '{}';

-- kel:down
ALTER TABLE users DROP COLUMN line_ids;
ALTER TABLE navigation_items DROP COLUMN line_ids;
