-- Shift notes and handovers.

-- kel:up
CREATE TABLE logbook_entries (
    id bigserial PRIMARY KEY,
    ts timestamptz NOT NULL DEFAULT now(),
    username text NOT NULL,
    category text NOT NULL DEFAULT 'note'
        CHECK (category IN ('note', 'handover', 'maintenance', 'incident')),
    source text NOT NULL DEFAULT '',
    note text NOT NULL CHECK (char_length(note) BETWEEN 1 AND 2000)
);
CREATE INDEX logbook_entries_ts ON logbook_entries (ts DESC);

-- kel:down
DROP TABLE logbook_entries;
