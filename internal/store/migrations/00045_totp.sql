-- Two-step sign-in per account; the secret is sealed by the server.

-- kel:up
CREATE TABLE user_totp (
    user_id bigint PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    secret text NOT NULL,
    enabled boolean NOT NULL DEFAULT false,
    last_step bigint NOT NULL DEFAULT 0
);

-- kel:down
DROP TABLE user_totp;
