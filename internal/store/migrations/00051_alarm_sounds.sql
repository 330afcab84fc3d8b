-- Uploaded sounds that alarm priorities can play in the runtime. A row never changes.

-- kel:up
CREATE TABLE alarm_sounds (
    id bigserial PRIMARY KEY,
    name text NOT NULL CHECK (char_length(name) BETWEEN 1 AND 80),
    mime text NOT NULL CHECK (mime IN ('audio/wav', 'audio/mpeg', 'audio/ogg')),
    data bytea NOT NULL CHECK (octet_length(data) BETWEEN 1 AND 1048576),
    created_by text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now()
);

-- kel:down
DROP TABLE alarm_sounds;
