-- The designer tab that holds a page's edit lock.

-- kel:up
ALTER TABLE pages ADD COLUMN edit_lock_session text;

-- kel:down
ALTER TABLE pages DROP COLUMN edit_lock_session;
