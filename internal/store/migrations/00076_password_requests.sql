-- Requests to an administrator for a one-time password; one open request per account.

-- kel:up
CREATE TABLE password_requests (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    user_id bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    note text NOT NULL DEFAULT '' CHECK (length(note) <= 500),
    ip text NOT NULL DEFAULT '',
    status text NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'approved', 'rejected', 'done')),
    sent_to_tolvane boolean NOT NULL DEFAULT false,
    decided_by bigint REFERENCES users (id) ON DELETE SET NULL,
    decided_at timestamptz,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX password_requests_one_pending ON password_requests (user_id) WHERE status = 'pending';

-- kel:down
DROP TABLE password_requests;
