-- Data types BCD16, BCD32 and DATETIME; the deadband of a tag.

-- kel:up
ALTER TABLE tags DROP CONSTRAINT tags_data_type_check;
ALTER TABLE tags ADD CONSTRAINT tags_data_type_check CHECK (data_type IN ('BOOL', 'INT16',
    'UINT16', 'INT32', 'UINT32', 'INT64', 'UINT64', 'FLOAT32', 'FLOAT64', 'BCD16', 'BCD32',
    'DATETIME', 'STRING'));
ALTER TABLE tags ADD COLUMN deadband double precision NOT NULL DEFAULT 0 CHECK (deadband >= 0);

-- kel:down
ALTER TABLE tags DROP COLUMN deadband;
ALTER TABLE tags DROP CONSTRAINT tags_data_type_check;
ALTER TABLE tags ADD CONSTRAINT tags_data_type_check CHECK (data_type IN ('BOOL', 'INT16',
    'UINT16', 'INT32', 'UINT32', 'INT64', 'UINT64', 'FLOAT32', 'FLOAT64', 'STRING'));
