-- The e-mail address of an account, unique in any case.

-- kel:up
ALTER TABLE users ADD COLUMN email text
    CHECK (email IS NULL OR (length(email) BETWEEN 3 AND 254 AND email ~ '^[^@\s]+@[^@\s]+\.[^@\s]+$'));
CREATE UNIQUE INDEX users_email_key ON users (lower(email)) WHERE email IS NOT NULL;

-- kel:down
DROP INDEX users_email_key;
ALTER TABLE users DROP COLUMN email;
