-- Any protocol by name, with its own connection settings; groups of tags addressed by
-- item text instead of register number, which may be written.

-- kel:up
ALTER TABLE machines DROP CONSTRAINT machines_protocol_check;
ALTER TABLE machines ADD CONSTRAINT machines_protocol_name CHECK (protocol ~ '^[a-z0-9_]{2,32}$');
ALTER TABLE machines ADD COLUMN settings jsonb NOT NULL DEFAULT '{}';
ALTER TABLE register_groups DROP CONSTRAINT register_groups_register_type_check;
ALTER TABLE register_groups ADD CONSTRAINT register_groups_register_type_check
    CHECK (register_type IN ('coil', 'discrete_input', 'holding_register', 'input_register', 'items'));
ALTER TABLE tags ADD COLUMN item text NOT NULL DEFAULT '' CHECK (length(item) <= 500);
ALTER TABLE tags DROP CONSTRAINT tags_writable_type;
ALTER TABLE tags ADD CONSTRAINT tags_writable_type
    CHECK (NOT writable OR register_type IN ('coil', 'holding_register', 'items'));

-- kel:down
ALTER TABLE tags DROP CONSTRAINT tags_writable_type;
ALTER TABLE tags ADD CONSTRAINT tags_writable_type
    CHECK (NOT writable OR register_type IN ('coil', 'holding_register'));
ALTER TABLE tags DROP COLUMN item;
ALTER TABLE register_groups DROP CONSTRAINT register_groups_register_type_check;
ALTER TABLE register_groups ADD CONSTRAINT register_groups_register_type_check
    CHECK (register_type IN ('coil', 'discrete_input', 'holding_register', 'input_register'));
ALTER TABLE machines DROP COLUMN settings;
ALTER TABLE machines DROP CONSTRAINT machines_protocol_name;
ALTER TABLE machines ADD CONSTRAINT machines_protocol_check CHECK (protocol IN ('modbus_tcp'));
