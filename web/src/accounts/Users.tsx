// Administrators: the accounts, with create, change (role, name, address, kiosk,
// disabled), new password, unlock, two-step reset and delete. Refusals (the last
// administrator, one's own account) are shown in the server's words.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { accounts, type UserRequest, type UserView } from '../api/accounts';
import { ApiError, fieldErrors } from '../api/client';
import { ROLE_LABEL, plural } from '../format';
import { Dialog } from '../ui/dialog';
import { FormActions, ListView, type Column } from '../ui/list';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SelectField } from '../ui/controls';
import { formatInstant } from '../alarms/AlarmList';
import { useShell } from '../shell/context';
import { InviteDialog, PasswordRequests } from './PasswordRequests';
import { CopyButton } from '../ui/copy';

const ROLES = [
  ['viewer', 'Viewer: sees, changes nothing'],
  ['user', 'User: operates'],
  ['supervisor', 'Supervisor: operates and shelves alarms'],
  ['admin', 'Administrator'],
] as const;

export function userStatus(u: UserView): string[] {
  const out: string[] = [];
  if (u.disabled) out.push('Disabled');
  if (u.locked) out.push('Locked');
  if (u.mustChangePassword) out.push('Must change password');
  if (u.isKiosk) out.push('Kiosk');
  if (u.accessUntil) out.push('Time-limited');
  return out;
}

type Dialogs =
  | { kind: 'create' }
  | { kind: 'edit'; user: UserView }
  | { kind: 'password'; user: UserView }
  | { kind: 'delete'; user: UserView }
  | null;

const USER_COLUMNS: Column<UserView>[] = [
  { header: 'Name', cell: (u) => u.displayName },
  { header: 'Role', cell: (u) => ROLE_LABEL[u.role] ?? u.role },
  { header: 'Two-step', cell: (u) => (u.twoFactor ? 'On' : 'Off') },
  { header: 'Status', className: 'small', cell: (u) => userStatus(u).join(' · ') || 'Active' },
  { header: 'Last sign-in', className: 'small mono', cell: (u) => formatInstant(u.lastLogin) },
];

export function Users() {
  const { api, me } = useShell();
  const qc = useQueryClient();
  const users = useQuery({ queryKey: ['users'], queryFn: () => accounts.listUsers(api) });
  const [dialog, setDialog] = useState<Dialogs>(null);
  const [done, setDone] = useState<string | null>(null);
  const [inviting, setInviting] = useState<UserView | null>(null);
  const quick = useMutation({
    mutationFn: ({ kind, user }: { kind: 'unlock' | '2fa'; user: UserView }) =>
      kind === 'unlock' ? accounts.unlockUser(api, user.id) : accounts.resetTwoFactor(api, user.id),
    onSuccess: (_r, { kind, user }) => {
      setDone(kind === 'unlock' ? `${user.username} can sign in again.` : `Two-step sign-in of ${user.username} is off.`);
      void qc.invalidateQueries({ queryKey: ['users'] });
    },
  });

  return (
    <div className="page">
      <PageHead title="Users" meta={users.data ? plural(users.data.length, 'account') : undefined}>
        <button type="button" className="btn btn--primary" onClick={() => setDialog({ kind: 'create' })}>
          New user
        </button>
      </PageHead>
      <ListView
        query={users}
        errors={[quick.error]}
        columns={[
          {
            header: 'User name',
            cell: (u) => (
              <>
                {u.username}
                {u.id === me.user.id ? <span className="muted"> (you)</span> : null}
              </>
            ),
          },
          ...USER_COLUMNS,
        ]}
        rowKey={(u) => u.id}
        rowData={(u) => ({ 'data-user': u.username })}
        actions={(u) => (
          <>
            <button type="button" className="btn btn--small" onClick={() => setDialog({ kind: 'edit', user: u })}>
              Edit
            </button>
            {u.authSource !== 'directory' ? (
              <button type="button" className="btn btn--small btn--ghost" onClick={() => setDialog({ kind: 'password', user: u })}>
                New password
              </button>
            ) : null}
            {u.authSource !== 'directory' && !u.disabled ? (
              <button type="button" className="btn btn--small btn--ghost" onClick={() => setInviting(u)}>
                Invitation link
              </button>
            ) : null}
            {u.locked ? (
              <button type="button" className="btn btn--small btn--ghost" onClick={() => quick.mutate({ kind: 'unlock', user: u })}>
                Unlock
              </button>
            ) : null}
            {u.twoFactor ? (
              <button type="button" className="btn btn--small btn--ghost" onClick={() => quick.mutate({ kind: '2fa', user: u })}>
                Reset two-step
              </button>
            ) : null}
            <button type="button" className="btn btn--small btn--ghost" onClick={() => setDialog({ kind: 'delete', user: u })}>
              Delete
            </button>
          </>
        )}
      >
        {done ? <Notice kind="info">{done}</Notice> : null}
        <PasswordRequests />
      </ListView>
      {dialog?.kind === 'create' ? <UserDialog onClose={() => setDialog(null)} /> : null}
      {dialog?.kind === 'edit' ? <UserDialog user={dialog.user} onClose={() => setDialog(null)} /> : null}
      {dialog?.kind === 'password' ? <PasswordDialog user={dialog.user} onClose={() => setDialog(null)} /> : null}
      {dialog?.kind === 'delete' ? <DeleteDialog user={dialog.user} onClose={() => setDialog(null)} /> : null}
      {inviting ? <InviteDialog user={inviting} onClose={() => setInviting(null)} /> : null}
    </div>
  );
}

const USER_FIELDS = ['username', 'displayName', 'email', 'password', 'role', 'homePage'];

function UserDialog({ user, onClose }: { user?: UserView; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [f, setF] = useState({
    username: user?.username ?? '',
    displayName: user?.displayName ?? '',
    email: user?.email ?? '',
    password: '',
    role: String(user?.role ?? 'user'),
    isKiosk: user?.isKiosk ?? false,
    hideNavigation: user?.hideNavigation ?? false,
    mustChangePassword: true,
    disabled: user?.disabled ?? false,
  });
  const save = useMutation({
    mutationFn: () => {
      const body: UserRequest = {
        displayName: f.displayName,
        email: f.email,
        role: f.role,
        isKiosk: f.isKiosk,
        hideNavigation: f.hideNavigation,
      };
      if (user) return accounts.updateUser(api, user.id, { ...body, disabled: f.disabled });
      return accounts.createUser(api, { ...body, username: f.username, password: f.password, mustChangePassword: f.mustChangePassword });
    },
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['users'] });
      onClose();
    },
  });
  const fe = fieldErrors(save.error);
  const general = save.error && !USER_FIELDS.some((k) => fe[k]) ? (save.error as ApiError).message : null;
  const text = (k: 'username' | 'displayName' | 'email' | 'password') => (e: { target: { value: string } }) => setF((x) => ({ ...x, [k]: e.target.value }));
  const check = (k: 'isKiosk' | 'hideNavigation' | 'mustChangePassword' | 'disabled') => (e: { target: { checked: boolean } }) =>
    setF((x) => ({ ...x, [k]: e.target.checked }));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate();
  };
  return (
    <Dialog title={user ? `Edit ${user.username}` : 'New user'} onClose={onClose}>
      <form onSubmit={submit} noValidate>
        {general ? <Notice kind="error">{general}</Notice> : null}
        {user ? null : <Field label="User name" value={f.username} onChange={text('username')} error={fe.username} autoFocus autoComplete="off" />}
        <Field label="Display name" value={f.displayName} onChange={text('displayName')} error={fe.displayName} />
        <Field label="E-mail" type="email" value={f.email} onChange={text('email')} error={fe.email} />
        <SelectField label="Role" value={f.role} onChange={(e) => setF((x) => ({ ...x, role: e.target.value }))} options={ROLES} error={fe.role} />
        {user ? null : (
          <Field label="Password" type="password" autoComplete="new-password" value={f.password} onChange={text('password')} error={fe.password} hint="At least 10 characters, not the user name" />
        )}
        {user ? null : <CheckField label="Must choose a new password at the first sign-in" checked={f.mustChangePassword} onChange={check('mustChangePassword')} />}
        <CheckField label="Kiosk account (always signed in on a wall screen)" checked={f.isKiosk} onChange={check('isKiosk')} />
        <CheckField label="Hide the navigation" checked={f.hideNavigation} onChange={check('hideNavigation')} />
        {user ? <CheckField label="Disabled (cannot sign in)" checked={f.disabled} onChange={check('disabled')} /> : null}
        <FormActions onCancel={onClose} label={user ? 'Save' : 'Create user'} pending={save.isPending} />
      </form>
    </Dialog>
  );
}

function PasswordDialog({ user, onClose }: { user: UserView; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [password, setPassword] = useState('');
  const reset = useMutation({
    mutationFn: () => accounts.resetPassword(api, user.id, password || undefined),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['users'] }),
  });
  const fe = fieldErrors(reset.error);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    reset.mutate();
  };
  if (reset.data) {
    return (
      <Dialog title={`New password for ${user.username}`} onClose={onClose}>
        <p>Hand this password to {user.username}. It is shown only now; the account must choose its own at the next sign-in.</p>
        <div className="secret">
          <code className="secret__text">{reset.data.password}</code>
          <CopyButton text={reset.data.password} />
        </div>
        <FormActions label="Done" onClick={onClose} />
      </Dialog>
    );
  }
  return (
    <Dialog title={`New password for ${user.username}`} onClose={onClose}>
      <form onSubmit={submit} noValidate>
        {reset.error && !fe.password ? <Notice kind="error">{(reset.error as ApiError).message}</Notice> : null}
        <p>Signs {user.username} out everywhere and lifts a sign-in lock.</p>
        <Field
          label="Password"
          type="password"
          autoComplete="new-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          error={fe.password}
          hint="Leave empty to have the server draw one"
        />
        <FormActions onCancel={onClose} label="Set new password" pending={reset.isPending} />
      </form>
    </Dialog>
  );
}

function DeleteDialog({ user, onClose }: { user: UserView; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const del = useMutation({
    mutationFn: () => accounts.deleteUser(api, user.id),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['users'] });
      onClose();
    },
  });
  return (
    <Dialog title={`Delete ${user.username}?`} onClose={onClose}>
      <ErrorNotice error={del.error} />
      <p>The account is removed and signed out. Its entries in the audit log stay.</p>
      <FormActions onCancel={onClose} label="Delete" pending={del.isPending} kind="danger" onClick={() => del.mutate()} />
    </Dialog>
  );
}
