-- Every historian table that exists now gets the column _quality: an object naming the
-- columns whose reading was not good. Tables made later get it from data logging.

-- kel:up
-- kel:begin
DO $$
DECLARE
    t record;
BEGIN
    FOR t IN
        SELECT c.relname
        FROM pg_class c
        JOIN pg_namespace n ON n.oid = c.relnamespace
        JOIN data_tables d ON d.name = c.relname
        WHERE n.nspname = 'data' AND c.relkind IN ('r', 'p')
    LOOP
        EXECUTE format('ALTER TABLE data.%I ADD COLUMN IF NOT EXISTS _quality jsonb', t.relname);
    END LOOP;
END;
$$;
-- kel:end

-- kel:down
-- kel:begin
DO $$
DECLARE
    t record;
BEGIN
    FOR t IN
        SELECT c.relname
        FROM pg_class c
        JOIN pg_namespace n ON n.oid = c.relnamespace
        JOIN data_tables d ON d.name = c.relname
        WHERE n.nspname = 'data' AND c.relkind IN ('r', 'p')
    LOOP
        EXECUTE format('ALTER TABLE data.%I DROP COLUMN IF EXISTS _quality', t.relname);
    END LOOP;
END;
$$;
-- kel:end
