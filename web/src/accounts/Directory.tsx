// Administrators: sign-in through the company directory: the server, the service
// account (its password shown only as set), where users are found, which groups give
// which role, and a test with a person's own sign-in.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState, type FormEvent } from 'react';
import { directoryApi, type DirectorySettings } from '../api/accounts';
import { ApiError, fieldErrors } from '../api/client';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SelectField, Spinner, TextAreaField } from '../ui/controls';
import { useShell } from '../shell/context';
import { dropRow, patchRow, rowKey, sentIndex } from '../ui/rowkey';

const ROLES = [
  ['viewer', 'Viewer'],
  ['user', 'User'],
  ['supervisor', 'Supervisor'],
  ['admin', 'Administrator'],
] as const;

const FIELDS = ['url', 'caCert', 'bindDn', 'bindPassword', 'baseDn', 'userFilter', 'nameAttr', 'groups', 'defaultRole'];

export function Directory() {
  const { api } = useShell();
  const qc = useQueryClient();
  const stored = useQuery({ queryKey: ['directory'], queryFn: () => directoryApi.get(api) });
  const [f, setF] = useState<DirectorySettings | null>(null);
  const [who, setWho] = useState({ username: '', password: '' });
  const [saved, setSaved] = useState(false);
  // The group rows the last request carried (empty ones are left out): its refusals count
  // positions in them.
  const [sent, setSent] = useState<DirectorySettings['groups']>([]);
  useEffect(() => {
    if (stored.data && !f) setF({ ...stored.data, bindPassword: '', groups: stored.data.groups ?? [] });
  }, [stored.data, f]);
  const save = useMutation({
    mutationFn: (c: DirectorySettings) => directoryApi.put(api, c),
    onSuccess: (c) => {
      qc.setQueryData(['directory'], c);
      setF({ ...c, bindPassword: '', groups: c.groups ?? [] });
      setSaved(true);
    },
  });
  const test = useMutation({ mutationFn: (c: DirectorySettings) => directoryApi.test(api, c, who.username, who.password) });
  if (!f) {
    return (
      <div className="page">
        <PageHead title="Company directory" />
        {stored.isPending ? <Spinner label="Loading…" /> : <ErrorNotice error={stored.error} />}
      </div>
    );
  }
  const err = save.error ?? test.error;
  const fe = fieldErrors(err);
  const general = err && !FIELDS.some((k) => fe[k] || Object.keys(fe).some((x) => x.startsWith('groups'))) ? (err as ApiError).message : null;
  const body = (): DirectorySettings => {
    const { passwordSet: _p, ...rest } = f;
    const groups = f.groups.filter((g) => g.group.trim() !== '');
    setSent(groups);
    return { ...rest, groups };
  };
  const groupErr = (g: DirectorySettings['groups'][number], k: string) => {
    const at = sentIndex(sent, g);
    return at < 0 ? undefined : fe[`groups[${at}].${k}`];
  };
  const set = (k: keyof DirectorySettings) => (e: { target: { value: string } }) => {
    setSaved(false);
    setF({ ...f, [k]: e.target.value });
  };
  const check = (k: 'enabled' | 'startTls' | 'allowPlain' | 'nestedGroups') => (e: { target: { checked: boolean } }) => setF({ ...f, [k]: e.target.checked });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    test.reset();
    save.mutate(body());
  };
  return (
    <div className="page page--narrow">
      <PageHead title="Company directory" meta="Sign-in with the company's accounts (LDAP)" />
      <form className="card" onSubmit={submit} noValidate>
        {general ? <Notice kind="error">{general}</Notice> : null}
        {saved ? <Notice kind="info">Saved.</Notice> : null}
        <CheckField label="Sign-in through the directory" checked={f.enabled} onChange={check('enabled')} />
        <Field label="Server address" placeholder="ldaps://dc1.example.com" value={f.url} onChange={set('url')} error={fe.url} />
        <CheckField label="Use STARTTLS" checked={f.startTls} onChange={check('startTls')} />
        <CheckField label="Allow a connection without encryption" checked={f.allowPlain} onChange={check('allowPlain')} />
        <TextAreaField label="CA certificate (PEM, optional)" rows={3} value={f.caCert} onChange={set('caCert')} error={fe.caCert} />
        <Field label="Service account" value={f.bindDn} onChange={set('bindDn')} error={fe.bindDn} />
        <Field
          label="Service account password"
          type="password"
          autoComplete="new-password"
          placeholder={f.passwordSet ? 'Set — leave empty to keep' : 'Not set'}
          value={f.bindPassword ?? ''}
          onChange={set('bindPassword')}
          error={fe.bindPassword}
        />
        <Field label="Where users are" value={f.baseDn} onChange={set('baseDn')} error={fe.baseDn} />
        <Field label="User filter" value={f.userFilter} onChange={set('userFilter')} error={fe.userFilter} />
        <Field label="Name attribute" value={f.nameAttr} onChange={set('nameAttr')} error={fe.nameAttr} />
        <CheckField label="Follow nested groups" checked={f.nestedGroups} onChange={check('nestedGroups')} />
        <fieldset className="fieldset">
          <legend>Groups and their roles</legend>
          {f.groups.map((g, i) => {
            const key = rowKey(g);
            return (
              <div className="row" key={key}>
                <Field label={`Group ${i + 1}`} value={g.group} onChange={(e) => setF({ ...f, groups: patchRow(f.groups, key, { group: e.target.value }) })} error={groupErr(g, 'group')} />
                <SelectField
                  label={`Role of group ${i + 1}`}
                  value={g.role}
                  onChange={(e) => setF({ ...f, groups: patchRow(f.groups, key, { role: e.target.value }) })}
                  options={ROLES}
                  error={groupErr(g, 'role')}
                />
                <button type="button" className="btn btn--ghost" aria-label={`Remove group ${i + 1}`} onClick={() => setF({ ...f, groups: dropRow(f.groups, key) })}>
                  Remove
                </button>
              </div>
            );
          })}
          {fe.groups ? <div className="field__error">{fe.groups}</div> : null}
          <button type="button" className="btn btn--small" onClick={() => setF({ ...f, groups: [...f.groups, { group: '', role: 'user' }] })}>
            Add group
          </button>
          <SelectField label="Role of members of no listed group" value={f.defaultRole} onChange={set('defaultRole')} options={[['', 'No sign-in'], ...ROLES]} error={fe.defaultRole} />
        </fieldset>
        <div className="form__actions">
          <button type="submit" className="btn btn--primary" disabled={save.isPending}>
            Save
          </button>
        </div>
      </form>
      <section className="card" aria-label="Test the directory">
        <h3 className="card__title">Test</h3>
        <p className="muted small">With the settings above, saved or not. Give a person's sign-in to see the role it would get.</p>
        {test.data ? (
          <Notice kind={test.data.ok ? 'info' : 'error'}>
            {test.data.message}
            {test.data.role ? ` Role: ${test.data.role}.` : ''}
            {test.data.groups?.length ? ` Groups: ${test.data.groups.join(', ')}.` : ''}
          </Notice>
        ) : null}
        <div className="row">
          <Field label="User name (optional)" value={who.username} onChange={(e) => setWho({ ...who, username: e.target.value })} />
          <Field label="Password" type="password" autoComplete="off" value={who.password} onChange={(e) => setWho({ ...who, password: e.target.value })} />
          <button type="button" className="btn" disabled={test.isPending} onClick={() => (save.reset(), test.mutate(body()))}>
            {test.isPending ? 'Testing…' : 'Test'}
          </button>
        </div>
      </section>
    </div>
  );
}
