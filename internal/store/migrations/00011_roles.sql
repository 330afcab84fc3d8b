-- Four roles; writes confirmed with the password; the role a tag's writes need.

-- kel:up
ALTER TABLE users DROP CONSTRAINT users_role_check;
ALTER TABLE users ADD CONSTRAINT users_role_check
    CHECK (role IN ('admin', 'supervisor', 'user', 'viewer'));
ALTER TABLE tags DROP CONSTRAINT tags_confirm_required_check;
ALTER TABLE tags ADD CONSTRAINT tags_confirm_required_check
    CHECK (confirm_required IN ('none', 'confirm', 'confirm_with_reason', 'confirm_with_password'));
ALTER TABLE tags ADD COLUMN write_role text NOT NULL DEFAULT ''
    CHECK (write_role IN ('', 'supervisor', 'admin'));

-- kel:down
ALTER TABLE tags DROP COLUMN write_role;
ALTER TABLE tags DROP CONSTRAINT tags_confirm_required_check;
ALTER TABLE tags ADD CONSTRAINT tags_confirm_required_check
    CHECK (confirm_required IN ('none', 'confirm', 'confirm_with_reason'));
ALTER TABLE users DROP CONSTRAINT users_role_check;
ALTER TABLE users ADD CONSTRAINT users_role_check CHECK (role IN ('admin', 'user'));
