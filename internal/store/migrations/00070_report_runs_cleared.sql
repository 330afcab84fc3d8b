-- When a report's generated files were last deleted, so the scheduler does not at once
-- make the same period again.

-- kel:up
ALTER TABLE reports ADD COLUMN runs_cleared_at timestamptz;

-- kel:down
ALTER TABLE reports DROP COLUMN runs_cleared_at;
