-- An hour's summary keeps its first sample and what a counter rose by inside the hour
-- (each sample against the one before it), so a counter's increase over summarised hours
-- equals that of their rows. Summaries written before have neither and read as before.

-- kel:up
ALTER TABLE history_rollups
    ADD COLUMN first double precision,
    ADD COLUMN rise double precision;

-- kel:down
ALTER TABLE history_rollups DROP COLUMN rise, DROP COLUMN first;
