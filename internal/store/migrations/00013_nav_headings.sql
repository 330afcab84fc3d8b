-- Headings and dividers in the menu.

-- kel:up
ALTER TABLE navigation_items DROP CONSTRAINT navigation_items_kind_check;
ALTER TABLE navigation_items ADD CONSTRAINT navigation_items_kind_check
    CHECK (kind IN ('folder', 'page', 'heading', 'divider'));

-- kel:down
DELETE FROM navigation_items WHERE kind IN ('heading', 'divider');
ALTER TABLE navigation_items DROP CONSTRAINT navigation_items_kind_check;
ALTER TABLE navigation_items ADD CONSTRAINT navigation_items_kind_check
    CHECK (kind IN ('folder', 'page'));
