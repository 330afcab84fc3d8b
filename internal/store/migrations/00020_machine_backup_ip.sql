-- A second address of a device.

-- kel:up
ALTER TABLE machines ADD COLUMN backup_ip text NOT NULL DEFAULT '';

-- kel:down
ALTER TABLE machines DROP COLUMN backup_ip;
