-- Alarms of category fault: equipment trouble tracked on its own screens.

-- kel:up
ALTER TABLE alarm_defs ADD COLUMN category text NOT NULL DEFAULT 'alarm'
    CHECK (category IN ('alarm', 'fault'));
ALTER TABLE alarm_state ADD COLUMN category text NOT NULL DEFAULT 'alarm';
ALTER TABLE alarm_events ADD COLUMN category text NOT NULL DEFAULT 'alarm';

-- kel:down
ALTER TABLE alarm_events DROP COLUMN category;
ALTER TABLE alarm_state DROP COLUMN category;
ALTER TABLE alarm_defs DROP COLUMN category;
