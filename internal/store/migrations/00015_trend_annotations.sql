-- Notes at a moment, shown on every trend that draws one of their tags.

-- kel:up
CREATE TABLE trend_annotations (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    ts timestamptz NOT NULL,
    text text NOT NULL CHECK (length(text) BETWEEN 1 AND 500),
    tag_ids bigint[] NOT NULL,
    created_by text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX trend_annotations_ts ON trend_annotations (ts);
CREATE INDEX trend_annotations_tags ON trend_annotations USING gin (tag_ids);

-- kel:down
DROP TABLE trend_annotations;
