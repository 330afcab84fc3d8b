-- The library of report dashboards: folders, dashboards, their versions and favourites.

-- kel:up
CREATE TABLE report_folders (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    parent_id bigint REFERENCES report_folders (id) ON DELETE CASCADE,
    name text NOT NULL CHECK (length(name) BETWEEN 1 AND 80),
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX report_folders_name ON report_folders (coalesce(parent_id, 0), lower(name));

CREATE TABLE report_dashboards (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    folder_id bigint REFERENCES report_folders (id) ON DELETE CASCADE,
    name text NOT NULL CHECK (length(name) BETWEEN 1 AND 80),
    definition jsonb NOT NULL,
    version integer NOT NULL DEFAULT 1,
    updated_at timestamptz NOT NULL DEFAULT now(),
    updated_by text NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX report_dashboards_name ON report_dashboards (coalesce(folder_id, 0), lower(name));
CREATE INDEX report_dashboards_folder ON report_dashboards (folder_id);

CREATE TABLE report_dashboard_versions (
    dashboard_id bigint NOT NULL REFERENCES report_dashboards (id) ON DELETE CASCADE,
    version integer NOT NULL,
    definition jsonb NOT NULL,
    saved_at timestamptz NOT NULL DEFAULT now(),
    saved_by text NOT NULL DEFAULT '',
    PRIMARY KEY (dashboard_id, version)
);

CREATE TABLE report_dashboard_favourites (
    user_id bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    dashboard_id bigint NOT NULL REFERENCES report_dashboards (id) ON DELETE CASCADE,
    PRIMARY KEY (user_id, dashboard_id)
);
CREATE INDEX report_dashboard_favourites_dashboard ON report_dashboard_favourites (dashboard_id);

-- kel:down
DROP TABLE report_dashboard_favourites;
DROP TABLE report_dashboard_versions;
DROP TABLE report_dashboards;
DROP TABLE report_folders;
