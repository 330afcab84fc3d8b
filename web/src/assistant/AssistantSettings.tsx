// Administrators: who may use Kelvanor AI, what it may do, and the plant's own AI key. The
// key is never shown back; the screen only says whether one is stored.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState, type FormEvent } from 'react';
import { aiApi, type AIRole, type AISettings, type AISettingsBody } from '../api/assistant';
import { ApiError, fieldErrors } from '../api/client';
import { useShell } from '../shell/context';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SaveButton, Spinner } from '../ui/controls';

const ROLES: readonly (readonly [AIRole, string])[] = [
  ['admin', 'Administrators'],
  ['supervisor', 'Supervisors'],
  ['user', 'Operators'],
  ['viewer', 'Viewers'],
];

export const NO_WAY_IN =
  'Kelvanor AI cannot answer: no AI key is stored and this server has no Skyloft relay credential. Enter the plant’s own key below, or set the relay credential (skyloft.credential in config.yaml) and restart the server.';

interface Form {
  roles: AIRole[];
  allowBuild: boolean;
  allowWrites: boolean;
  imageSearch: boolean;
  model: string;
  key: string;
  removeKey: boolean;
}

const formOf = (s: AISettings): Form => ({
  roles: s.roles ?? [],
  allowBuild: s.allowBuild,
  allowWrites: s.allowWrites,
  imageSearch: s.imageSearch,
  model: s.model ?? '',
  key: '',
  removeKey: false,
});

// The key travels only when it is being set or removed; otherwise the stored one stays.
export function settingsBody(f: Form): AISettingsBody {
  const b: AISettingsBody = { roles: f.roles, allowBuild: f.allowBuild, allowWrites: f.allowWrites, imageSearch: f.imageSearch, model: f.model.trim() };
  if (f.key.trim() !== '') b.ownKey = f.key.trim();
  else if (f.removeKey) b.ownKey = '';
  return b;
}

export function AssistantSettings() {
  const { api } = useShell();
  const qc = useQueryClient();
  const stored = useQuery({ queryKey: ['ai', 'settings'], queryFn: () => aiApi.settings(api) });
  const status = useQuery({ queryKey: ['ai', 'status'], queryFn: () => aiApi.status(api) });
  const [f, setF] = useState<Form | null>(null);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    if (stored.data && !f) setF(formOf(stored.data));
  }, [stored.data, f]);
  const save = useMutation({
    mutationFn: (x: Form) => aiApi.saveSettings(api, settingsBody(x)),
    onSuccess: (s) => {
      qc.setQueryData(['ai', 'settings'], s);
      void qc.invalidateQueries({ queryKey: ['ai', 'status'] });
      setF(formOf(s));
      setSaved(true);
    },
  });

  if (!f || !stored.data) {
    return (
      <div className="page">
        <PageHead title="Kelvanor AI" />
        {stored.isPending ? <Spinner label="Loading…" /> : <ErrorNotice error={stored.error} />}
      </div>
    );
  }
  const s = save.data ?? stored.data;
  // Neither a key of the plant's own nor the relay: no turn can be answered.
  const missing = s.mode === 'own_key' && !s.keySet;
  const fe = fieldErrors(save.error);
  const general = save.error instanceof ApiError && !fe.roles && !fe.ownKey ? save.error : null;
  const change = (next: Partial<Form>) => {
    setSaved(false);
    setF({ ...f, ...next });
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate(f);
  };

  return (
    <div className="page page--narrow">
      <PageHead title="Kelvanor AI" meta="The assistant: who may use it and what it may do" />
      <form className="card" onSubmit={submit} noValidate aria-label="Kelvanor AI settings">
        {general ? <Notice kind="error">{general.message}</Notice> : null}
        {save.error && !(save.error instanceof ApiError) ? <ErrorNotice error={save.error} /> : null}
        {saved ? <Notice kind="info">Saved.</Notice> : null}
        {missing ? (
          <Notice kind="warning">{NO_WAY_IN}</Notice>
        ) : status.data && !status.data.available ? (
          <Notice kind="warning">{status.data.reason}</Notice>
        ) : null}
        {status.data?.available ? (
          <p className="muted small">
            Kelvanor AI is available to you{status.data.canBuild ? ', with building' : ''}
            {status.data.canWrite ? ', with machine value changes on approval' : ''}.
          </p>
        ) : null}
        <fieldset className="fieldset">
          <legend>How Kelvanor AI is reached</legend>
          <p>
            {s.mode === 'tolvane'
              ? 'Through the Skyloft relay, with this server’s relay credential: no key of your own is needed.'
              : s.keySet
                ? 'With the plant’s own AI key.'
                : 'Not reached yet: it needs the plant’s own key (below) or the server’s Skyloft relay credential.'}
          </p>
          <Field
            label="Own AI key"
            type="password"
            autoComplete="off"
            placeholder={s.keySet ? 'Set — leave empty to keep it' : 'Not set'}
            value={f.key}
            onChange={(e) => change({ key: e.target.value, removeKey: false })}
            error={fe.ownKey}
            hint={s.keySet ? 'A key is stored. It is never shown again.' : 'No key is stored.'}
          />
          {s.keySet ? (
            <CheckField label="Remove the stored key" checked={f.removeKey} onChange={(e) => change({ removeKey: e.target.checked, key: '' })} />
          ) : null}
          <Field label="Model name (optional)" value={f.model} onChange={(e) => change({ model: e.target.value })} />
        </fieldset>
        <fieldset className="fieldset">
          <legend>Who may use it</legend>
          {ROLES.map(([r, label]) => (
            <CheckField
              key={r}
              label={label}
              checked={f.roles.includes(r)}
              onChange={(e) => change({ roles: e.target.checked ? [...f.roles.filter((x) => x !== r), r] : f.roles.filter((x) => x !== r) })}
            />
          ))}
          {fe.roles ? <div className="field__error">{fe.roles}</div> : null}
        </fieldset>
        <fieldset className="fieldset">
          <legend>What it may do</legend>
          <CheckField label="Build and change screens, equipment and the menu (administrators only)" checked={f.allowBuild} onChange={(e) => change({ allowBuild: e.target.checked })} />
          <CheckField label="Ask to change machine values (each change needs the person’s approval)" checked={f.allowWrites} onChange={(e) => change({ allowWrites: e.target.checked })} />
          <CheckField label="Search the web for pictures and answers while building" checked={f.imageSearch} onChange={(e) => change({ imageSearch: e.target.checked })} />
        </fieldset>
        <div className="form__actions">
          <SaveButton pending={save.isPending} />
        </div>
      </form>
    </div>
  );
}
