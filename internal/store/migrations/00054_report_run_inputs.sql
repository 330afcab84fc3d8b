-- What a person typed into a report's form when making it.

-- kel:up
ALTER TABLE report_runs ADD COLUMN inputs jsonb;

-- kel:down
ALTER TABLE report_runs DROP COLUMN inputs;
