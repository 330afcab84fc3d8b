-- An hour's summary keeps its first sample and what a counter rose by inside the hour
-- (each sample against the one before it), so a counter's increase over summarised hours
-- equals that of their rows. Summaries written before have neither and read as before
-- until the roll-up pass fills them from their rows, which the index finds.

-- kel:up
ALTER TABLE history_rollups
    ADD COLUMN first double precision,
    ADD COLUMN rise double precision;
CREATE INDEX history_rollups_without_rise ON history_rollups (column_id, hour)
    WHERE first IS NULL;

-- kel:down
DROP INDEX history_rollups_without_rise;
ALTER TABLE history_rollups DROP COLUMN rise, DROP COLUMN first;
