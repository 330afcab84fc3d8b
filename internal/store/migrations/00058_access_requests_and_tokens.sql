-- Requests for an account made on the sign-in screen, and invitation and
-- password-reset links (only the SHA-256 of a link's token is kept).

-- kel:up
CREATE TABLE access_requests (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name text NOT NULL CHECK (length(name) BETWEEN 1 AND 100),
    email text NOT NULL CHECK (length(email) BETWEEN 3 AND 254 AND email ~ '^[^@\s]+@[^@\s]+\.[^@\s]+$'),
    reason text NOT NULL DEFAULT '' CHECK (length(reason) <= 500),
    status text NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'approved', 'rejected')),
    ip text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now(),
    decided_at timestamptz,
    decided_by bigint REFERENCES users (id) ON DELETE SET NULL,
    user_id bigint REFERENCES users (id) ON DELETE SET NULL
);
CREATE UNIQUE INDEX access_requests_pending_email ON access_requests (lower(email)) WHERE status = 'pending';
CREATE INDEX access_requests_status ON access_requests (status, created_at DESC);

CREATE TABLE user_tokens (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    user_id bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    kind text NOT NULL CHECK (kind IN ('invite', 'reset')),
    token_hash bytea NOT NULL UNIQUE,
    expires_at timestamptz NOT NULL,
    used_at timestamptz,
    created_by bigint REFERENCES users (id) ON DELETE SET NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX user_tokens_user ON user_tokens (user_id);

-- kel:down
DROP TABLE user_tokens;
DROP TABLE access_requests;
