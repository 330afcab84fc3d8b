// Who besides administrators and supervisors may open the dashboard: operators and
// viewers as a whole, and users named one by one.
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { accounts } from '../api/accounts';
import { useShell } from '../shell/context';
import { CheckField, ErrorNotice, SelectField } from '../ui/controls';
import type { DashboardShare } from './api';

const ROLES = [
  ['user', 'Operators'],
  ['viewer', 'Viewers'],
] as const;

// The share as the library lists it.
export function shareText(s: DashboardShare | undefined): string {
  const roles = ROLES.filter(([r]) => s?.roles?.includes(r)).map(([, label]) => label.toLowerCase());
  const names = [...roles, ...(s?.users ?? [])];
  return names.length ? `Shared with ${names.join(', ')}` : 'Administrators and supervisors only';
}

// Empty lists are left out, and no lists at all leave no share.
function tidy(roles: string[], users: string[]): DashboardShare | undefined {
  if (!roles.length && !users.length) return undefined;
  return { ...(roles.length ? { roles } : {}), ...(users.length ? { users } : {}) };
}

export function ShareEditor({ share, error, onChange }: { share: DashboardShare | undefined; error?: string; onChange: (s: DashboardShare | undefined) => void }) {
  const { api } = useShell();
  const users = useQuery({ queryKey: ['dashboard-users'], queryFn: () => accounts.listUsers(api), staleTime: 60_000 });
  const [pick, setPick] = useState('');
  const roles = share?.roles ?? [];
  const named = share?.users ?? [];
  const taken = new Set(named.map((n) => n.toLowerCase()));
  // Administrators and supervisors see every dashboard already.
  const choices = (users.data ?? []).filter((u) => (u.role === 'user' || u.role === 'viewer') && !taken.has(u.username.toLowerCase()));
  const add = (name: string) => {
    if (name) onChange(tidy(roles, [...named, name]));
    setPick('');
  };
  return (
    <section className="dshare" aria-label="Sharing">
      <h4>Who may see it</h4>
      <p className="muted small">Administrators and supervisors see every dashboard.</p>
      {error ? <div className="field__error">{error}</div> : null}
      <div className="dshare__roles">
        {ROLES.map(([r, label]) => (
          <CheckField
            key={r}
            label={`All ${label.toLowerCase()}`}
            checked={roles.includes(r)}
            onChange={(e) => onChange(tidy(e.target.checked ? [...roles, r] : roles.filter((x) => x !== r), named))}
          />
        ))}
      </div>
      {named.length ? (
        <ul className="dshare__users" aria-label="Named users">
          {named.map((n) => (
            <li key={n}>
              <span>{n}</span>
              <button type="button" className="btn btn--small btn--ghost" aria-label={`Stop sharing with ${n}`} onClick={() => onChange(tidy(roles, named.filter((x) => x !== n)))}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <ErrorNotice error={users.error} prefix="The users could not be read." />
      <SelectField
        label="Also share with"
        value={pick}
        disabled={named.length >= 200}
        options={[['', choices.length ? 'Choose a user' : 'No other operator or viewer'], ...choices.map((u) => [u.username, u.displayName ? `${u.displayName} (${u.username})` : u.username] as const)]}
        onChange={(e) => add(e.target.value)}
      />
    </section>
  );
}
