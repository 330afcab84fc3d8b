-- Energy meters, the price of each utility, and the days a meter went over its target.

-- kel:up
CREATE TABLE energy_meters (
    id bigserial PRIMARY KEY,
    name text NOT NULL CHECK (length(name) BETWEEN 1 AND 60),
    tag_id bigint NOT NULL REFERENCES tags (id) ON DELETE CASCADE,
    utility text NOT NULL CHECK (utility IN ('electricity', 'water', 'air', 'steam', 'gas', 'other')),
    unit text NOT NULL DEFAULT '' CHECK (length(unit) <= 20),
    method text NOT NULL CHECK (method IN ('counter', 'rate')),
    factor double precision NOT NULL DEFAULT 1 CHECK (factor > 0),
    machine_id bigint REFERENCES machines (id) ON DELETE SET NULL,
    line_id bigint REFERENCES lines (id) ON DELETE SET NULL,
    area text NOT NULL DEFAULT '' CHECK (length(area) <= 60),
    parent_id bigint REFERENCES energy_meters (id) ON DELETE SET NULL CHECK (parent_id <> id),
    part_tag_id bigint REFERENCES tags (id) ON DELETE SET NULL,
    daily_target double precision CHECK (daily_target > 0),
    alert boolean NOT NULL DEFAULT false,
    description text NOT NULL DEFAULT '' CHECK (length(description) <= 240),
    sort_order integer NOT NULL DEFAULT 0,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX energy_meters_name_ci ON energy_meters (lower(name));
CREATE INDEX energy_meters_tag ON energy_meters (tag_id);

CREATE TABLE energy_tariffs (
    utility text PRIMARY KEY CHECK (utility IN ('electricity', 'water', 'air', 'steam', 'gas', 'other')),
    price double precision NOT NULL DEFAULT 0 CHECK (price >= 0),
    bands jsonb NOT NULL DEFAULT '[]',
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE energy_target_events (
    meter_id bigint NOT NULL REFERENCES energy_meters (id) ON DELETE CASCADE,
    day date NOT NULL,
    consumption double precision NOT NULL,
    target double precision NOT NULL,
    ts timestamptz NOT NULL DEFAULT now(),
    notified boolean NOT NULL DEFAULT false,
    PRIMARY KEY (meter_id, day)
);

-- kel:down
DROP TABLE energy_target_events;
DROP TABLE energy_tariffs;
DROP TABLE energy_meters;
