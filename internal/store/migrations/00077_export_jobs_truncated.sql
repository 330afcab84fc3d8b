-- Background exports record when they stopped at the row cap.

-- kel:up
ALTER TABLE export_jobs ADD COLUMN truncated boolean NOT NULL DEFAULT false;

-- kel:down
ALTER TABLE export_jobs DROP COLUMN truncated;
