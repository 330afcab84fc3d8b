-- The historian options of a data table; log modes trigger and hybrid.

-- kel:up
ALTER TABLE data_tables ADD COLUMN options jsonb NOT NULL DEFAULT '{}';
ALTER TABLE data_tables DROP CONSTRAINT data_tables_log_mode_check;
ALTER TABLE data_tables ADD CONSTRAINT data_tables_log_mode_check
    CHECK (log_mode IN ('interval', 'on_change', 'trigger', 'hybrid'));

-- kel:down
ALTER TABLE data_tables DROP CONSTRAINT data_tables_log_mode_check;
ALTER TABLE data_tables ADD CONSTRAINT data_tables_log_mode_check
    CHECK (log_mode IN ('interval', 'on_change'));
ALTER TABLE data_tables DROP COLUMN options;
