-- One-time passwords with an end, the person's own password hint, and a phone number.

-- kel:up
ALTER TABLE users
    ADD COLUMN one_time_until timestamptz,
    ADD COLUMN password_hint text NOT NULL DEFAULT '' CHECK (length(password_hint) <= 100),
    ADD COLUMN phone text NOT NULL DEFAULT '' CHECK (length(phone) <= 40);

-- kel:down
ALTER TABLE users DROP COLUMN phone, DROP COLUMN password_hint, DROP COLUMN one_time_until;
