-- What fills the unused characters of a written string.

-- kel:up
ALTER TABLE tags ADD COLUMN string_padding text NOT NULL DEFAULT 'null'
    CHECK (string_padding IN ('null', 'space', 'terminated'));

-- kel:down
ALTER TABLE tags DROP COLUMN string_padding;
