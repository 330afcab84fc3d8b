-- Menu entries that open a built-in runtime screen.

-- kel:up
ALTER TABLE navigation_items ADD COLUMN view text NOT NULL DEFAULT '';
ALTER TABLE navigation_items DROP CONSTRAINT navigation_items_kind_check;
ALTER TABLE navigation_items ADD CONSTRAINT navigation_items_kind_check
    CHECK (kind IN ('folder', 'page', 'heading', 'divider', 'view'));

-- kel:down
DELETE FROM navigation_items WHERE kind = 'view';
ALTER TABLE navigation_items DROP CONSTRAINT navigation_items_kind_check;
ALTER TABLE navigation_items ADD CONSTRAINT navigation_items_kind_check
    CHECK (kind IN ('folder', 'page', 'heading', 'divider'));
ALTER TABLE navigation_items DROP COLUMN view;
