-- Every end of a session and every change of what an account's sessions may do, whoever
-- makes it (a server, the command line, plain SQL), is told to the servers that remember
-- sessions through an outage: "s <session id> <user id>" or "u <user id>" on channel
-- tolvane_sessions, "*" when a whole table was emptied. The renewal of a session (a later
-- expiry, last_seen) narrows nothing and tells nothing.

-- kel:up
-- kel:begin
CREATE FUNCTION tolvane_session_ended() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('tolvane_sessions', 's ' || OLD.id || ' ' || OLD.user_id);
  RETURN NULL;
END
$$;
-- kel:end

-- kel:begin
CREATE FUNCTION tolvane_account_changed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('tolvane_sessions', 'u ' || OLD.id);
  RETURN NULL;
END
$$;
-- kel:end

-- kel:begin
CREATE FUNCTION tolvane_sessions_emptied() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('tolvane_sessions', '*');
  RETURN NULL;
END
$$;
-- kel:end

CREATE TRIGGER sessions_ended AFTER DELETE ON sessions
  FOR EACH ROW EXECUTE FUNCTION tolvane_session_ended();
CREATE TRIGGER sessions_narrowed AFTER UPDATE ON sessions
  FOR EACH ROW WHEN (NEW.expires_at < OLD.expires_at OR NEW.user_id <> OLD.user_id
                     OR NEW.id <> OLD.id OR NEW.parent_id IS DISTINCT FROM OLD.parent_id)
  EXECUTE FUNCTION tolvane_session_ended();
CREATE TRIGGER sessions_emptied AFTER TRUNCATE ON sessions
  FOR EACH STATEMENT EXECUTE FUNCTION tolvane_sessions_emptied();

CREATE TRIGGER users_changed AFTER UPDATE ON users
  FOR EACH ROW WHEN ((OLD.role, OLD.disabled, OLD.is_kiosk, OLD.must_change_password,
                      OLD.auth_source, OLD.access_until, OLD.idle_enabled, OLD.idle_minutes)
                     IS DISTINCT FROM
                     (NEW.role, NEW.disabled, NEW.is_kiosk, NEW.must_change_password,
                      NEW.auth_source, NEW.access_until, NEW.idle_enabled, NEW.idle_minutes))
  EXECUTE FUNCTION tolvane_account_changed();
CREATE TRIGGER users_removed AFTER DELETE ON users
  FOR EACH ROW EXECUTE FUNCTION tolvane_account_changed();
CREATE TRIGGER users_emptied AFTER TRUNCATE ON users
  FOR EACH STATEMENT EXECUTE FUNCTION tolvane_sessions_emptied();

-- kel:down
DROP TRIGGER users_emptied ON users;
DROP TRIGGER users_removed ON users;
DROP TRIGGER users_changed ON users;
DROP TRIGGER sessions_emptied ON sessions;
DROP TRIGGER sessions_narrowed ON sessions;
DROP TRIGGER sessions_ended ON sessions;
DROP FUNCTION tolvane_sessions_emptied();
DROP FUNCTION tolvane_account_changed();
DROP FUNCTION tolvane_session_ended();
