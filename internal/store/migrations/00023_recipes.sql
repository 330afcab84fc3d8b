-- Recipe templates (the fields of a recipe on one machine), their fields, and recipes.

-- kel:up
CREATE TABLE recipe_templates (
    id bigserial PRIMARY KEY,
    name text NOT NULL,
    machine_id bigint REFERENCES machines (id) ON DELETE SET NULL,
    interlock_tag_id bigint REFERENCES tags (id) ON DELETE SET NULL,
    interlock_required boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX recipe_templates_name_ci ON recipe_templates (lower(name));

CREATE TABLE recipe_fields (
    template_id bigint NOT NULL REFERENCES recipe_templates (id) ON DELETE CASCADE,
    position integer NOT NULL,
    key text NOT NULL,
    label text NOT NULL,
    kind text NOT NULL CHECK (kind IN ('text', 'number', 'choice')),
    unit text NOT NULL DEFAULT '',
    tag_id bigint REFERENCES tags (id) ON DELETE SET NULL,
    tag_required boolean NOT NULL DEFAULT false,
    is_key boolean NOT NULL DEFAULT false,
    min_value double precision,
    max_value double precision,
    min_field text NOT NULL DEFAULT '',
    max_field text NOT NULL DEFAULT '',
    options jsonb NOT NULL DEFAULT '[]',
    PRIMARY KEY (template_id, key)
);
CREATE INDEX recipe_fields_tag ON recipe_fields (tag_id);

CREATE TABLE recipes (
    id bigserial PRIMARY KEY,
    template_id bigint NOT NULL REFERENCES recipe_templates (id) ON DELETE RESTRICT,
    key_norm text NOT NULL,
    data jsonb NOT NULL,
    created_by text NOT NULL DEFAULT '',
    updated_by text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    last_loaded_at timestamptz,
    last_loaded_by text NOT NULL DEFAULT '',
    UNIQUE (template_id, key_norm)
);

-- kel:down
DROP TABLE recipes;
DROP TABLE recipe_fields;
DROP TABLE recipe_templates;
