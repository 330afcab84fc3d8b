-- Approval of recipe versions by a second person, scaling of loads, rules that load a
-- recipe when a tag asks for it, and one unchangeable batch record per load.

-- kel:up
ALTER TABLE recipe_templates ADD COLUMN approval_required boolean NOT NULL DEFAULT false;
ALTER TABLE recipe_fields ADD COLUMN scalable boolean NOT NULL DEFAULT false;
ALTER TABLE recipes ADD COLUMN approved_version integer;
-- What was saved before approval existed counts as approved.
UPDATE recipes SET approved_version = version;
ALTER TABLE recipe_versions
    ADD COLUMN status text NOT NULL DEFAULT 'approved' CHECK (status IN ('approved', 'pending', 'rejected')),
    ADD COLUMN reviewed_by text NOT NULL DEFAULT '',
    ADD COLUMN reviewed_at timestamptz,
    ADD COLUMN review_note text NOT NULL DEFAULT '';

-- kel:begin
CREATE OR REPLACE FUNCTION recipe_versions_immutable() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    -- The one change allowed: deciding a pending version, once.
    IF TG_OP = 'UPDATE' THEN
        IF OLD.status = 'pending'
           AND NEW.status IN ('approved', 'rejected')
           AND NEW.recipe_id = OLD.recipe_id
           AND NEW.version = OLD.version
           AND NEW.data = OLD.data
           AND NEW.action = OLD.action
           AND NEW.reason = OLD.reason
           AND NEW.created_by = OLD.created_by
           AND NEW.created_at = OLD.created_at THEN
            RETURN NEW;
        END IF;
    END IF;
    RAISE EXCEPTION 'recipe_versions is append-only';
END;
$$;
-- kel:end

CREATE TABLE recipe_rules (
    id bigserial PRIMARY KEY,
    name text NOT NULL,
    template_id bigint NOT NULL REFERENCES recipe_templates (id) ON DELETE RESTRICT,
    selector_tag_id bigint REFERENCES tags (id) ON DELETE SET NULL,
    enabled boolean NOT NULL DEFAULT false,
    debounce_ms integer NOT NULL DEFAULT 2000,
    cooldown_ms integer NOT NULL DEFAULT 10000,
    last_value text NOT NULL DEFAULT '',
    last_at timestamptz,
    last_result text NOT NULL DEFAULT '',
    last_message text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX recipe_rules_name_ci ON recipe_rules (lower(name));

CREATE TABLE recipe_batch_records (
    id bigserial PRIMARY KEY,
    started_at timestamptz NOT NULL,
    finished_at timestamptz NOT NULL,
    template_id bigint NOT NULL,
    template_name text NOT NULL,
    recipe_id bigint NOT NULL,
    recipe_name text NOT NULL,
    version integer NOT NULL,
    parent_version integer NOT NULL DEFAULT 0,
    factor double precision NOT NULL DEFAULT 1,
    machine text NOT NULL DEFAULT '',
    username text NOT NULL DEFAULT '',
    source text NOT NULL DEFAULT 'user',
    rule_name text NOT NULL DEFAULT '',
    reason text NOT NULL DEFAULT '',
    result text NOT NULL,
    code text NOT NULL DEFAULT '',
    message text NOT NULL DEFAULT '',
    items jsonb NOT NULL,
    hash text NOT NULL
);
CREATE INDEX recipe_batch_records_started ON recipe_batch_records (started_at DESC);
CREATE INDEX recipe_batch_records_recipe ON recipe_batch_records (recipe_id, started_at DESC);
CREATE INDEX recipe_batch_records_template ON recipe_batch_records (template_id, started_at DESC);

-- kel:begin
CREATE FUNCTION recipe_batch_records_immutable() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'recipe_batch_records is append-only';
END;
$$;
-- kel:end
CREATE TRIGGER recipe_batch_records_immutable BEFORE UPDATE OR DELETE ON recipe_batch_records
    FOR EACH ROW EXECUTE FUNCTION recipe_batch_records_immutable();
-- TRUNCATE skips row triggers.
CREATE TRIGGER recipe_batch_records_no_truncate BEFORE TRUNCATE ON recipe_batch_records
    FOR EACH STATEMENT EXECUTE FUNCTION recipe_batch_records_immutable();

-- kel:down
DROP TRIGGER recipe_batch_records_no_truncate ON recipe_batch_records;
DROP TRIGGER recipe_batch_records_immutable ON recipe_batch_records;
DROP FUNCTION recipe_batch_records_immutable();
DROP TABLE recipe_batch_records;
DROP TABLE recipe_rules;
-- kel:begin
CREATE OR REPLACE FUNCTION recipe_versions_immutable() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'recipe_versions is append-only';
END;
$$;
-- kel:end
ALTER TABLE recipe_versions
    DROP COLUMN review_note,
    DROP COLUMN reviewed_at,
    DROP COLUMN reviewed_by,
    DROP COLUMN status;
ALTER TABLE recipes DROP COLUMN approved_version;
ALTER TABLE recipe_fields DROP COLUMN scalable;
ALTER TABLE recipe_templates DROP COLUMN approval_required;
