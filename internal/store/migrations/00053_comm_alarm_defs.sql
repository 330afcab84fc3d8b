-- Communication alarms become alarm definitions on a machine; the states of the old
-- automatic ones, raised for every machine, go.

-- kel:up
ALTER TABLE alarm_defs ADD COLUMN machine_id bigint REFERENCES machines (id) ON DELETE CASCADE;
ALTER TABLE alarm_defs ALTER COLUMN tag_id DROP NOT NULL;
ALTER TABLE alarm_defs DROP CONSTRAINT alarm_defs_condition_check;
ALTER TABLE alarm_defs ADD CONSTRAINT alarm_defs_condition_check
    CHECK (condition IN ('gt', 'ge', 'lt', 'le', 'eq', 'ne', 'bad', 'comm'));
ALTER TABLE alarm_defs ADD CONSTRAINT alarm_defs_target_check
    CHECK ((condition = 'comm' AND machine_id IS NOT NULL AND tag_id IS NULL)
        OR (condition <> 'comm' AND tag_id IS NOT NULL AND machine_id IS NULL));
CREATE INDEX alarm_defs_machine_id ON alarm_defs (machine_id) WHERE machine_id IS NOT NULL;
DELETE FROM alarm_state WHERE starts_with(key, 'comm:');

-- kel:down
DELETE FROM alarm_state WHERE key IN (SELECT 'def:' || id FROM alarm_defs WHERE condition = 'comm');
DELETE FROM alarm_defs WHERE condition = 'comm';
DROP INDEX alarm_defs_machine_id;
ALTER TABLE alarm_defs DROP CONSTRAINT alarm_defs_target_check;
ALTER TABLE alarm_defs DROP CONSTRAINT alarm_defs_condition_check;
ALTER TABLE alarm_defs ADD CONSTRAINT alarm_defs_condition_check
    CHECK (condition IN ('gt', 'ge', 'lt', 'le', 'eq', 'ne', 'bad'));
ALTER TABLE alarm_defs ALTER COLUMN tag_id SET NOT NULL;
ALTER TABLE alarm_defs DROP COLUMN machine_id;
