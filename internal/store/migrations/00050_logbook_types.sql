-- Logbook categories become the administrator's list (checked by the server); entries
-- can no longer be changed, and only the logbook pruning may delete them.

-- kel:up
ALTER TABLE logbook_entries DROP CONSTRAINT IF EXISTS logbook_entries_category_check;
CREATE INDEX logbook_entries_source ON logbook_entries (source);
-- kel:begin
CREATE FUNCTION logbook_entries_guard() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    -- The pruning sets tolvane.retention for its own transaction only.
    IF TG_OP = 'DELETE' AND current_setting('tolvane.retention', true) = 'on' THEN
        RETURN OLD;
    END IF;
    RAISE EXCEPTION 'logbook entries cannot be changed or deleted'
        USING ERRCODE = 'insufficient_privilege';
END;
$$;
-- kel:end
CREATE TRIGGER logbook_entries_guard BEFORE UPDATE OR DELETE ON logbook_entries
    FOR EACH ROW EXECUTE FUNCTION logbook_entries_guard();
-- TRUNCATE skips row triggers; the pruning deletes row by row.
CREATE TRIGGER logbook_entries_no_truncate BEFORE TRUNCATE ON logbook_entries
    FOR EACH STATEMENT EXECUTE FUNCTION logbook_entries_guard();

-- kel:down
DROP TRIGGER logbook_entries_no_truncate ON logbook_entries;
DROP TRIGGER logbook_entries_guard ON logbook_entries;
DROP FUNCTION logbook_entries_guard();
DROP INDEX logbook_entries_source;
ALTER TABLE logbook_entries ADD CONSTRAINT logbook_entries_category_check
    CHECK (category IN ('note', 'handover', 'maintenance', 'incident'));
