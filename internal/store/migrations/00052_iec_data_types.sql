-- IEC 61131-3 data type names and WSTRING. Tags of Modbus TCP machines that are not
-- internal take the IEC names; each decodes exactly like the name it replaces.

-- kel:up
ALTER TABLE tags DROP CONSTRAINT tags_data_type_check;
ALTER TABLE tags ADD CONSTRAINT tags_data_type_check CHECK (data_type IN ('BOOL', 'INT16',
    'UINT16', 'INT32', 'UINT32', 'INT64', 'UINT64', 'FLOAT32', 'FLOAT64', 'BCD16', 'BCD32',
    'DATETIME', 'STRING', 'WORD', 'DWORD', 'INT', 'UINT', 'DINT', 'UDINT', 'LINT', 'ULINT',
    'REAL', 'LREAL', 'WSTRING'));
UPDATE tags t SET data_type = CASE t.data_type
        WHEN 'INT16' THEN 'INT'
        WHEN 'UINT16' THEN 'UINT'
        WHEN 'INT32' THEN 'DINT'
        WHEN 'UINT32' THEN 'UDINT'
        WHEN 'INT64' THEN 'LINT'
        WHEN 'UINT64' THEN 'ULINT'
        WHEN 'FLOAT32' THEN 'REAL'
        WHEN 'FLOAT64' THEN 'LREAL'
    END
    FROM machines m
    WHERE m.id = t.machine_id AND m.protocol = 'modbus_tcp' AND NOT m.internal
        AND t.data_type IN ('INT16', 'UINT16', 'INT32', 'UINT32', 'INT64', 'UINT64', 'FLOAT32', 'FLOAT64');

-- kel:down
UPDATE tags SET data_type = CASE data_type
        WHEN 'INT' THEN 'INT16'
        WHEN 'UINT' THEN 'UINT16'
        WHEN 'DINT' THEN 'INT32'
        WHEN 'UDINT' THEN 'UINT32'
        WHEN 'LINT' THEN 'INT64'
        WHEN 'ULINT' THEN 'UINT64'
        WHEN 'REAL' THEN 'FLOAT32'
        WHEN 'LREAL' THEN 'FLOAT64'
    END
    WHERE data_type IN ('INT', 'UINT', 'DINT', 'UDINT', 'LINT', 'ULINT', 'REAL', 'LREAL');
ALTER TABLE tags DROP CONSTRAINT tags_data_type_check;
ALTER TABLE tags ADD CONSTRAINT tags_data_type_check CHECK (data_type IN ('BOOL', 'INT16',
    'UINT16', 'INT32', 'UINT32', 'INT64', 'UINT64', 'FLOAT32', 'FLOAT64', 'BCD16', 'BCD32',
    'DATETIME', 'STRING'));
