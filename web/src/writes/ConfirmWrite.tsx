// The confirmation a write asks for, as the server's offer says: a plain question, a
// reason, or a reason signed with the person's password. The offer's present and new
// values are shown as the server computed them.
import { useState, type FormEvent } from 'react';
import type { ScalarValue } from '../api/types';
import { formatValue } from '../format';
import { Dialog } from '../ui/dialog';
import { Field, Notice, TextAreaField } from '../ui/controls';
import type { WritePrepared } from './client';

export interface ConfirmAnswer {
  reason?: string;
  password?: string;
}

interface Props {
  offer: WritePrepared;
  // The control's own label, the title when the action gives none; without either the
  // tag's description names the write, and only then the tag's name.
  title?: string;
  // For a momentary control the dialog only confirms; the hold starts on the button.
  momentary?: boolean;
  busy?: boolean;
  error?: { field: 'reason' | 'password' | null; message: string } | null;
  onConfirm: (a: ConfirmAnswer) => void;
  onCancel: () => void;
}

export function shown(v: unknown, unit?: string): string {
  const text = formatValue(v as ScalarValue | undefined);
  return unit && v !== null && v !== undefined ? `${text} ${unit}` : text;
}

export function needsReason(confirm: string | undefined): boolean {
  return confirm === 'confirm_with_reason' || confirm === 'confirm_with_password';
}

export function ConfirmWrite({ offer, title: control, momentary, busy, error, onConfirm, onCancel }: Props) {
  const [reason, setReason] = useState('');
  const [password, setPassword] = useState('');
  const signed = offer.confirm === 'confirm_with_password';
  const withReason = needsReason(offer.confirm);
  const title = offer.label || control || offer.description || offer.tag || 'Confirm';
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onConfirm({ reason: withReason ? reason : undefined, password: signed ? password : undefined });
  };
  return (
    <Dialog title={title} onClose={onCancel}>
      <form onSubmit={submit} noValidate>
        <dl className="write-offer">
          <dt>Tag</dt>
          <dd>
            {offer.machine ? `${offer.machine} · ` : ''}
            {offer.tag}
            {offer.description ? <span className="muted"> — {offer.description}</span> : null}
          </dd>
          <dt>Now</dt>
          <dd data-testid="offer-current">{shown(offer.current, offer.unit)}</dd>
          <dt>{momentary ? 'While held' : 'New value'}</dt>
          <dd data-testid="offer-new">{shown(offer.new, offer.unit)}</dd>
        </dl>
        {error && !error.field ? <Notice kind="error">{error.message}</Notice> : null}
        {withReason ? (
          <TextAreaField
            label="Reason"
            rows={2}
            value={reason}
            onChange={(e) => setReason(e.target.value)}
            error={error?.field === 'reason' ? error.message : undefined}
            autoFocus
          />
        ) : null}
        {signed ? (
          <Field
            label="Your password (electronic signature)"
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            error={error?.field === 'password' ? error.message : undefined}
          />
        ) : null}
        <div className="form__actions">
          <button type="button" className="btn" onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary" disabled={busy}>
            {momentary ? 'Confirm' : signed ? 'Sign and write' : 'Write'}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
