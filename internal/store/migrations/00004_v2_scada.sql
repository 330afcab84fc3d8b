-- Second generation: roles admin and user, account state and sessions, write settings
-- of tags with a copy of the group's register type, the HMI page tables, and the audit
-- log turned into an append-only hash chain.

-- kel:up
-- Roles: viewers become users, everyone else an administrator.
ALTER TABLE users DROP CONSTRAINT users_role_check;
UPDATE users SET role = CASE WHEN role = 'viewer' THEN 'user' ELSE 'admin' END;
ALTER TABLE users ADD CONSTRAINT users_role_check CHECK (role IN ('admin', 'user'));
ALTER TABLE users ADD CONSTRAINT users_username_check CHECK (username ~ '^[a-zA-Z0-9_.-]{3,32}$');
ALTER TABLE users
    ADD COLUMN display_name text NOT NULL DEFAULT '',
    ADD COLUMN is_kiosk boolean NOT NULL DEFAULT false,
    ADD COLUMN must_change_password boolean NOT NULL DEFAULT false,
    ADD COLUMN disabled boolean NOT NULL DEFAULT false,
    ADD COLUMN home_page_id bigint,
    ADD COLUMN failed_logins integer NOT NULL DEFAULT 0,
    ADD COLUMN locked_until timestamptz,
    ADD COLUMN hide_navigation boolean NOT NULL DEFAULT false;

CREATE TABLE sessions (
    id text PRIMARY KEY,
    user_id bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now(),
    last_seen timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz NOT NULL,
    ip text NOT NULL DEFAULT ''
);
CREATE INDEX sessions_user_id ON sessions (user_id);
CREATE INDEX sessions_expires_at ON sessions (expires_at);

ALTER TABLE machines ADD COLUMN supports_mask_write boolean NOT NULL DEFAULT false;

-- Tags keep a copy of their group's register type, so a check can tie writability to it.
ALTER TABLE tags ADD COLUMN register_type text;
UPDATE tags t SET register_type = g.register_type FROM register_groups g WHERE g.id = t.group_id;
ALTER TABLE tags ALTER COLUMN register_type SET NOT NULL;
ALTER TABLE tags
    ADD COLUMN writable boolean NOT NULL DEFAULT false,
    ADD COLUMN write_min double precision,
    ADD COLUMN write_max double precision,
    ADD COLUMN write_step double precision,
    ADD COLUMN confirm_required text NOT NULL DEFAULT 'none'
        CHECK (confirm_required IN ('none', 'confirm', 'confirm_with_reason')),
    ADD COLUMN bit_write_mode text NOT NULL DEFAULT 'read_modify_write'
        CHECK (bit_write_mode IN ('read_modify_write', 'mask_write')),
    ADD CONSTRAINT tags_writable_type CHECK (NOT writable OR register_type IN ('coil', 'holding_register')),
    ADD CONSTRAINT tags_write_limits CHECK (write_min IS NULL OR write_max IS NULL OR write_min <= write_max),
    ADD CONSTRAINT tags_write_step CHECK (write_step IS NULL OR write_step > 0);
CREATE INDEX tags_writable ON tags (machine_id) WHERE writable;

-- kel:begin
CREATE FUNCTION tags_set_register_type() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    rt text;
BEGIN
    SELECT g.register_type INTO rt FROM register_groups g WHERE g.id = NEW.group_id;
    -- An unknown group is left to the foreign key to refuse.
    IF FOUND THEN
        NEW.register_type := rt;
    END IF;
    RETURN NEW;
END;
$$;
-- kel:end
CREATE TRIGGER tags_register_type BEFORE INSERT OR UPDATE OF group_id ON tags
    FOR EACH ROW EXECUTE FUNCTION tags_set_register_type();

-- kel:begin
CREATE FUNCTION register_groups_sync_tags() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.register_type IS DISTINCT FROM OLD.register_type THEN
        UPDATE tags SET register_type = NEW.register_type WHERE group_id = NEW.id;
    END IF;
    RETURN NULL;
END;
$$;
-- kel:end
CREATE TRIGGER register_groups_sync_tags AFTER UPDATE OF register_type ON register_groups
    FOR EACH ROW EXECUTE FUNCTION register_groups_sync_tags();

-- HMI pages, symbols, pictures, menu, grants and kiosk rotation.
CREATE TABLE pages (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    public_id text NOT NULL UNIQUE,
    name text NOT NULL CHECK (length(name) BETWEEN 1 AND 100),
    slug text NOT NULL CHECK (slug ~ '^[a-z0-9][a-z0-9-]{1,62}$'),
    kind text NOT NULL DEFAULT 'page' CHECK (kind IN ('page', 'popup')),
    icon text NOT NULL DEFAULT '',
    draft jsonb NOT NULL,
    draft_rev integer NOT NULL DEFAULT 1,
    draft_updated_at timestamptz NOT NULL DEFAULT now(),
    draft_updated_by bigint REFERENCES users (id) ON DELETE SET NULL,
    published_version integer,
    edit_lock_user bigint REFERENCES users (id) ON DELETE SET NULL,
    edit_lock_expires timestamptz,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX pages_slug ON pages (slug);
CREATE INDEX pages_draft_updated_by ON pages (draft_updated_by);
CREATE INDEX pages_edit_lock_user ON pages (edit_lock_user);

CREATE TABLE page_versions (
    page_id bigint NOT NULL REFERENCES pages (id) ON DELETE CASCADE,
    version integer NOT NULL,
    document jsonb NOT NULL,
    published_at timestamptz NOT NULL DEFAULT now(),
    published_by bigint REFERENCES users (id) ON DELETE SET NULL,
    note text NOT NULL DEFAULT '',
    PRIMARY KEY (page_id, version)
);
CREATE INDEX page_versions_published_by ON page_versions (published_by);

CREATE TABLE page_allowed_writes (
    page_id bigint NOT NULL REFERENCES pages (id) ON DELETE CASCADE,
    component_id text NOT NULL,
    action_id text NOT NULL,
    tag_id bigint REFERENCES tags (id) ON DELETE CASCADE,
    tag_template text,
    op text NOT NULL CHECK (op IN ('set', 'toggle', 'value', 'increment', 'momentary')),
    constraints jsonb NOT NULL,
    PRIMARY KEY (page_id, component_id, action_id),
    CHECK ((tag_id IS NULL) <> (tag_template IS NULL))
);
CREATE INDEX page_allowed_writes_tag_id ON page_allowed_writes (tag_id);

CREATE TABLE symbols (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    public_id text NOT NULL UNIQUE,
    name text NOT NULL CHECK (length(name) BETWEEN 1 AND 100),
    category text NOT NULL DEFAULT 'custom',
    built_in boolean NOT NULL DEFAULT false,
    draft jsonb NOT NULL,
    draft_rev integer NOT NULL DEFAULT 1,
    current_version integer,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX symbols_name_ci ON symbols (lower(name));

CREATE TABLE symbol_versions (
    symbol_id bigint NOT NULL REFERENCES symbols (id) ON DELETE CASCADE,
    version integer NOT NULL,
    document jsonb NOT NULL,
    published_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (symbol_id, version)
);

CREATE TABLE assets (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    public_id text NOT NULL UNIQUE,
    filename text NOT NULL,
    mime text NOT NULL CHECK (mime IN ('image/png', 'image/jpeg', 'image/svg+xml')),
    bytes bytea NOT NULL CHECK (octet_length(bytes) <= 2097152),
    sha256 text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE navigation_items (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    parent_id bigint REFERENCES navigation_items (id) ON DELETE CASCADE,
    kind text NOT NULL CHECK (kind IN ('folder', 'page')),
    label text NOT NULL DEFAULT '',
    icon text NOT NULL DEFAULT '',
    page_id bigint REFERENCES pages (id) ON DELETE CASCADE,
    params jsonb NOT NULL DEFAULT '{}',
    sort_order integer NOT NULL DEFAULT 0,
    CHECK ((kind = 'page') = (page_id IS NOT NULL))
);
CREATE INDEX navigation_items_parent ON navigation_items (parent_id);
CREATE INDEX navigation_items_page ON navigation_items (page_id);

CREATE TABLE page_grants (
    page_id bigint NOT NULL REFERENCES pages (id) ON DELETE CASCADE,
    user_id bigint REFERENCES users (id) ON DELETE CASCADE,
    level text NOT NULL CHECK (level IN ('view', 'operate'))
);
CREATE UNIQUE INDEX page_grants_unique ON page_grants (page_id, coalesce(user_id, 0));
CREATE INDEX page_grants_user ON page_grants (user_id);

CREATE TABLE kiosk_rotation (
    user_id bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    page_id bigint NOT NULL REFERENCES pages (id) ON DELETE CASCADE,
    seconds integer NOT NULL DEFAULT 30 CHECK (seconds BETWEEN 5 AND 3600),
    sort_order integer NOT NULL DEFAULT 0,
    PRIMARY KEY (user_id, page_id)
);
CREATE INDEX kiosk_rotation_page_id ON kiosk_rotation (page_id);

ALTER TABLE users ADD CONSTRAINT users_home_page_fk
    FOREIGN KEY (home_page_id) REFERENCES pages (id) ON DELETE SET NULL;
CREATE INDEX users_home_page_id ON users (home_page_id);

-- Audit log: details as one object, entity ids as text, and the hash chain. Old rows
-- keep an empty hash until the server seals them into the chain.
ALTER TABLE audit_log ALTER COLUMN entity_id TYPE text USING entity_id::text;
ALTER TABLE audit_log
    ADD COLUMN user_id bigint,
    ADD COLUMN details jsonb NOT NULL DEFAULT '{}',
    ADD COLUMN prev_hash text NOT NULL DEFAULT '',
    ADD COLUMN hash text NOT NULL DEFAULT '';
UPDATE audit_log SET details =
    CASE WHEN "before" IS NULL THEN '{}'::jsonb ELSE jsonb_build_object('before', "before") END ||
    CASE WHEN "after" IS NULL THEN '{}'::jsonb ELSE jsonb_build_object('after', "after") END ||
    CASE WHEN "sql" IS NULL THEN '{}'::jsonb ELSE jsonb_build_object('sql', "sql") END;
ALTER TABLE audit_log DROP COLUMN "before", DROP COLUMN "after", DROP COLUMN "sql";
CREATE INDEX audit_log_entity ON audit_log (entity, entity_id);
CREATE INDEX audit_log_action_ts ON audit_log (action, ts DESC);

-- kel:begin
CREATE FUNCTION audit_log_immutable() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    -- The one change allowed: sealing a row written before the chain existed.
    IF TG_OP = 'UPDATE' THEN
        IF OLD.hash = ''
           AND NEW.id = OLD.id
           AND NEW.ts = OLD.ts
           AND NEW.username = OLD.username
           AND NEW.action = OLD.action
           AND NEW.entity = OLD.entity
           AND NEW.entity_id IS NOT DISTINCT FROM OLD.entity_id
           AND NEW.details = OLD.details THEN
            RETURN NEW;
        END IF;
    END IF;
    RAISE EXCEPTION 'audit_log is append-only';
END;
$$;
-- kel:end
CREATE TRIGGER audit_log_immutable BEFORE UPDATE OR DELETE ON audit_log
    FOR EACH ROW EXECUTE FUNCTION audit_log_immutable();
REVOKE UPDATE, DELETE, TRUNCATE ON audit_log FROM PUBLIC;

-- kel:down
DROP TRIGGER audit_log_immutable ON audit_log;
DROP FUNCTION audit_log_immutable();
DROP INDEX audit_log_action_ts;
DROP INDEX audit_log_entity;
ALTER TABLE audit_log ADD COLUMN "before" jsonb, ADD COLUMN "after" jsonb, ADD COLUMN "sql" text;
UPDATE audit_log SET "before" = details -> 'before', "after" = details -> 'after', "sql" = details ->> 'sql';
ALTER TABLE audit_log DROP COLUMN user_id, DROP COLUMN details, DROP COLUMN prev_hash, DROP COLUMN hash;
ALTER TABLE audit_log ALTER COLUMN entity_id TYPE bigint USING entity_id::bigint;

DROP INDEX users_home_page_id;
ALTER TABLE users DROP CONSTRAINT users_home_page_fk;
DROP TABLE kiosk_rotation;
DROP TABLE page_grants;
DROP TABLE navigation_items;
DROP TABLE assets;
DROP TABLE symbol_versions;
DROP TABLE symbols;
DROP TABLE page_allowed_writes;
DROP TABLE page_versions;
DROP TABLE pages;

DROP TRIGGER register_groups_sync_tags ON register_groups;
DROP FUNCTION register_groups_sync_tags();
DROP TRIGGER tags_register_type ON tags;
DROP FUNCTION tags_set_register_type();
DROP INDEX tags_writable;
ALTER TABLE tags
    DROP CONSTRAINT tags_write_step,
    DROP CONSTRAINT tags_write_limits,
    DROP CONSTRAINT tags_writable_type,
    DROP COLUMN bit_write_mode,
    DROP COLUMN confirm_required,
    DROP COLUMN write_step,
    DROP COLUMN write_max,
    DROP COLUMN write_min,
    DROP COLUMN writable,
    DROP COLUMN register_type;

ALTER TABLE machines DROP COLUMN supports_mask_write;

DROP TABLE sessions;

ALTER TABLE users
    DROP COLUMN hide_navigation,
    DROP COLUMN locked_until,
    DROP COLUMN failed_logins,
    DROP COLUMN home_page_id,
    DROP COLUMN disabled,
    DROP COLUMN must_change_password,
    DROP COLUMN is_kiosk,
    DROP COLUMN display_name;
ALTER TABLE users DROP CONSTRAINT users_username_check;
ALTER TABLE users DROP CONSTRAINT users_role_check;
UPDATE users SET role = 'viewer' WHERE role = 'user';
ALTER TABLE users ADD CONSTRAINT users_role_check CHECK (role IN ('admin', 'engineer', 'viewer'));
