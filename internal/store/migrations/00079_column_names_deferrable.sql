-- A table's column names may be checked for uniqueness at the end of a statement group,
-- so that a save can rename columns in any order (swaps included) without temporary
-- names, which a user's own column name could meet.

-- kel:up
ALTER TABLE data_table_columns
    DROP CONSTRAINT data_table_columns_data_table_id_column_name_key,
    ADD CONSTRAINT data_table_columns_data_table_id_column_name_key
        UNIQUE (data_table_id, column_name) DEFERRABLE INITIALLY IMMEDIATE;

-- kel:down
ALTER TABLE data_table_columns
    DROP CONSTRAINT data_table_columns_data_table_id_column_name_key,
    ADD CONSTRAINT data_table_columns_data_table_id_column_name_key
        UNIQUE (data_table_id, column_name);
