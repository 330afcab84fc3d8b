-- Indexes: user names unique in any case; tags by group, groups by machine, data-table
-- columns by tag and the audit log by time.

-- kel:up
CREATE UNIQUE INDEX users_username_ci ON users (lower(username));
CREATE INDEX tags_group_id ON tags (group_id);
CREATE INDEX register_groups_machine_id ON register_groups (machine_id);
CREATE INDEX data_table_columns_tag_id ON data_table_columns (tag_id);
CREATE INDEX audit_log_ts ON audit_log (ts DESC);

-- kel:down
DROP INDEX audit_log_ts;
DROP INDEX data_table_columns_tag_id;
DROP INDEX register_groups_machine_id;
DROP INDEX tags_group_id;
DROP INDEX users_username_ci;
