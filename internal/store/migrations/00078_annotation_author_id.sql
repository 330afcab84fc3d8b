-- Trend notes remember their author's account, so that removal goes by account and
-- not by a user name a later account could take.

-- kel:up
ALTER TABLE trend_annotations
    ADD COLUMN created_by_id bigint REFERENCES users(id) ON DELETE SET NULL;

-- kel:down
ALTER TABLE trend_annotations DROP COLUMN created_by_id;
