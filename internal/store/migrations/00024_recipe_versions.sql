-- Immutable recipe versions, soft delete of templates and recipes, master and
-- sub-recipes, the recipe last loaded per template and the log of deviations from it.

-- kel:up
ALTER TABLE recipe_templates ADD COLUMN deleted_at timestamptz;
DROP INDEX recipe_templates_name_ci;
CREATE UNIQUE INDEX recipe_templates_name_ci ON recipe_templates (lower(name)) WHERE deleted_at IS NULL;

ALTER TABLE recipes
    ADD COLUMN version integer NOT NULL DEFAULT 1,
    ADD COLUMN parent_id bigint REFERENCES recipes (id) ON DELETE RESTRICT,
    ADD COLUMN deleted_at timestamptz,
    ADD COLUMN deleted_by text NOT NULL DEFAULT '';
ALTER TABLE recipes DROP CONSTRAINT recipes_template_id_key_norm_key;
CREATE UNIQUE INDEX recipes_key_live ON recipes (template_id, key_norm) WHERE deleted_at IS NULL;
CREATE INDEX recipes_parent ON recipes (parent_id) WHERE parent_id IS NOT NULL;

CREATE TABLE recipe_versions (
    recipe_id bigint NOT NULL REFERENCES recipes (id) ON DELETE RESTRICT,
    version integer NOT NULL,
    data jsonb NOT NULL,
    action text NOT NULL,
    reason text NOT NULL DEFAULT '',
    created_by text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (recipe_id, version)
);
-- What was saved before versions existed becomes version 1.
INSERT INTO recipe_versions (recipe_id, version, data, action, created_by, created_at)
    SELECT id, 1, data, 'create', updated_by, updated_at FROM recipes;

-- kel:begin
CREATE FUNCTION recipe_versions_immutable() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'recipe_versions is append-only';
END;
$$;
-- kel:end
CREATE TRIGGER recipe_versions_immutable BEFORE UPDATE OR DELETE ON recipe_versions
    FOR EACH ROW EXECUTE FUNCTION recipe_versions_immutable();
-- TRUNCATE skips row triggers.
CREATE TRIGGER recipe_versions_no_truncate BEFORE TRUNCATE ON recipe_versions
    FOR EACH STATEMENT EXECUTE FUNCTION recipe_versions_immutable();

CREATE TABLE recipe_active (
    template_id bigint PRIMARY KEY REFERENCES recipe_templates (id) ON DELETE CASCADE,
    recipe_id bigint NOT NULL,
    recipe_name text NOT NULL,
    version integer NOT NULL,
    parent_version integer NOT NULL DEFAULT 0,
    complete boolean NOT NULL DEFAULT true,
    data jsonb NOT NULL,
    loaded_at timestamptz NOT NULL DEFAULT now(),
    loaded_by text NOT NULL DEFAULT ''
);

CREATE TABLE recipe_variance_log (
    id bigserial PRIMARY KEY,
    template_id bigint NOT NULL REFERENCES recipe_templates (id) ON DELETE CASCADE,
    recipe_id bigint NOT NULL,
    recipe_name text NOT NULL,
    version integer NOT NULL,
    fields jsonb NOT NULL,
    started_at timestamptz NOT NULL,
    ended_at timestamptz,
    ended_how text NOT NULL DEFAULT ''
);
CREATE INDEX recipe_variance_log_template ON recipe_variance_log (template_id, started_at DESC);
CREATE UNIQUE INDEX recipe_variance_log_open ON recipe_variance_log (template_id) WHERE ended_at IS NULL;

-- kel:down
DROP TABLE recipe_variance_log;
DROP TABLE recipe_active;
DROP TRIGGER recipe_versions_no_truncate ON recipe_versions;
DROP TRIGGER recipe_versions_immutable ON recipe_versions;
DROP FUNCTION recipe_versions_immutable();
DROP TABLE recipe_versions;
DROP INDEX recipes_parent;
DROP INDEX recipes_key_live;
DELETE FROM recipes WHERE deleted_at IS NOT NULL;
ALTER TABLE recipes ADD CONSTRAINT recipes_template_id_key_norm_key UNIQUE (template_id, key_norm);
ALTER TABLE recipes
    DROP COLUMN deleted_by,
    DROP COLUMN deleted_at,
    DROP COLUMN parent_id,
    DROP COLUMN version;
DELETE FROM recipe_templates WHERE deleted_at IS NOT NULL;
DROP INDEX recipe_templates_name_ci;
CREATE UNIQUE INDEX recipe_templates_name_ci ON recipe_templates (lower(name));
ALTER TABLE recipe_templates DROP COLUMN deleted_at;
