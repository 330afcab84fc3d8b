-- Pages of kind header and sidebar.

-- kel:up
ALTER TABLE pages DROP CONSTRAINT pages_kind_check;
ALTER TABLE pages ADD CONSTRAINT pages_kind_check CHECK (kind IN ('page', 'popup', 'header', 'sidebar'));

-- kel:down
DELETE FROM pages WHERE kind IN ('header', 'sidebar');
ALTER TABLE pages DROP CONSTRAINT pages_kind_check;
ALTER TABLE pages ADD CONSTRAINT pages_kind_check CHECK (kind IN ('page', 'popup'));
