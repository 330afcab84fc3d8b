-- Starting points for new pages.

-- kel:up
CREATE TABLE page_templates (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name text NOT NULL CHECK (length(name) BETWEEN 1 AND 100),
    description text NOT NULL DEFAULT '',
    kind text NOT NULL DEFAULT 'page' CHECK (kind IN ('page', 'popup')),
    document jsonb NOT NULL,
    created_by text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX page_templates_name ON page_templates (lower(name));

-- kel:down
DROP TABLE page_templates;
