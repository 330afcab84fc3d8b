// Administrators: invitation links for new accounts, and the people who asked for a new
// password. Approving shows a one-time password once, to hand over in person or by phone.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { passwordsApi } from '../api/passwords';
import { Dialog } from '../ui/dialog';
import { ErrorNotice, Notice } from '../ui/controls';
import { formatInstant } from '../alarms/AlarmList';
import { useShell } from '../shell/context';
import { CopyButton } from '../ui/copy';

export function InviteDialog({ user, onClose }: { user: { id: number; username: string; email?: string }; onClose: () => void }) {
  const { api } = useShell();
  const invite = useMutation({ mutationFn: () => passwordsApi.invite(api, user.id) });
  const r = invite.data;
  return (
    <Dialog title={`Invitation for ${user.username}`} onClose={onClose}>
      {r ? (
        <>
          <Notice kind="info">
            {r.emailed ? 'The link was emailed. ' : ''}It works once, for {r.expiresInHours} hours. A new link makes this one unusable.
          </Notice>
          <p className="mono small break">{r.link}</p>
          <CopyButton text={r.link} label="Copy the link" />
        </>
      ) : (
        <>
          <p>The person opens the link and chooses a password.{user.email ? ` It is also emailed to ${user.email}.` : ''}</p>
          <ErrorNotice error={invite.error} />
        </>
      )}
      <div className="form__actions">
        <button type="button" className="btn" onClick={onClose}>
          Close
        </button>
        {r ? null : (
          <button type="button" className="btn btn--primary" disabled={invite.isPending} onClick={() => invite.mutate()}>
            Make the link
          </button>
        )}
      </div>
    </Dialog>
  );
}

export function PasswordRequests() {
  const { api } = useShell();
  const qc = useQueryClient();
  const list = useQuery({ queryKey: ['password-requests'], queryFn: () => passwordsApi.requests(api), refetchInterval: 30_000 });
  const [given, setGiven] = useState<{ username: string; oneTimePassword: string; oneTimeUntil: string } | null>(null);
  const decide = useMutation({
    mutationFn: ({ id, approve }: { id: number; approve: boolean }) => (approve ? passwordsApi.approve(api, id) : passwordsApi.reject(api, id).then(() => null)),
    onSuccess: (r) => {
      if (r) setGiven(r);
      void qc.invalidateQueries({ queryKey: ['password-requests'] });
      void qc.invalidateQueries({ queryKey: ['users'] });
    },
  });
  const pending = list.data ?? [];
  if (!pending.length && !given && !list.error && !decide.error) return null;
  return (
    <section className="card" aria-label="Password requests">
      <h3 className="card__title">Asked for a new password</h3>
      <ErrorNotice error={list.error ?? decide.error} />
      {given ? (
        <Notice kind="info">
          One-time password for {given.username}: <strong className="mono">{given.oneTimePassword}</strong> (until {formatInstant(given.oneTimeUntil)}). Give it in person or by
          phone; it is not shown again. <CopyButton text={given.oneTimePassword} />
        </Notice>
      ) : null}
      <ul className="jobs">
        {pending.map((r) => (
          <li key={r.id} data-request={r.username}>
            <strong>{r.displayName || r.username}</strong> <span className="muted small">({r.username}, {formatInstant(r.createdAt)})</span>
            {r.note ? <div className="small">“{r.note}”</div> : null}
            <button type="button" className="btn btn--small" disabled={decide.isPending} onClick={() => decide.mutate({ id: r.id, approve: true })}>
              Approve
            </button>{' '}
            <button type="button" className="btn btn--small btn--ghost" disabled={decide.isPending} onClick={() => decide.mutate({ id: r.id, approve: false })}>
              Reject
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
