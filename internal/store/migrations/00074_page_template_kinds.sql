-- Page templates of kind header and sidebar.

-- kel:up
ALTER TABLE page_templates DROP CONSTRAINT page_templates_kind_check;
ALTER TABLE page_templates ADD CONSTRAINT page_templates_kind_check
    CHECK (kind IN ('page', 'popup', 'header', 'sidebar'));

-- kel:down
DELETE FROM page_templates WHERE kind IN ('header', 'sidebar');
ALTER TABLE page_templates DROP CONSTRAINT page_templates_kind_check;
ALTER TABLE page_templates ADD CONSTRAINT page_templates_kind_check CHECK (kind IN ('page', 'popup'));
