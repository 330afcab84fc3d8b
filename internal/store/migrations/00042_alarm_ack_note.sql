-- The operator's comment on an acknowledgement.

-- kel:up
ALTER TABLE alarm_state ADD COLUMN ack_note text NOT NULL DEFAULT '';

-- kel:down
ALTER TABLE alarm_state DROP COLUMN ack_note;
