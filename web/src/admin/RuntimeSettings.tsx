// Administrators: the runtime record (site name, idle sign-out, appearance, the outside
// links HMI pages may open, the header's controls and colours, operator control) and the
// help block everyone reaches.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { Link } from 'react-router';
import { fieldErrors } from '../api/client';
import { adminApi, type RuntimeSettings as Settings } from '../api/admin';
import { useShell } from '../shell/context';
import { CheckField, ErrorNotice, Field, FormError, Notice, PageHead, SaveButton, SelectField, Spinner, TextAreaField } from '../ui/controls';

const HEADER_CONTROLS = [
  ['logo', 'Logo'],
  ['siteName', 'Site name'],
  ['alarmBanner', 'Alarm banner'],
  ['alarmCounts', 'Alarm counts'],
  ['sound', 'Sound switch'],
  ['logbook', 'Logbook'],
  ['search', 'Search'],
  ['split', 'Split screen'],
  ['print', 'Print'],
  ['fullScreen', 'Full screen'],
  ['settings', 'Settings'],
  ['help', 'Help'],
  ['connection', 'Connection'],
  ['favourite', 'Favourites'],
] as const;

export function RuntimeSettings() {
  const { api } = useShell();
  const s = useQuery({ queryKey: ['runtime-settings'], queryFn: () => adminApi.settings(api) });
  return (
    <div className="page">
      <PageHead title="Runtime settings" meta="How operator screens look and behave on every computer">
        <Link className="btn" to="/admin/alarm-audio">
          Alarm sounds
        </Link>
      </PageHead>
      {s.data ? <SettingsForm start={s.data} /> : s.error ? <ErrorNotice error={s.error} /> : <Spinner label="Loading…" />}
    </div>
  );
}

function SettingsForm({ start }: { start: Settings }) {
  const { api, me, onMe } = useShell();
  // With no name of its own the header shows the configured one.
  const [configured] = useState(() => (start.siteName.trim() === '' ? me.site : ''));
  const qc = useQueryClient();
  const [s, setS] = useState(start);
  const [urls, setUrls] = useState(start.allowedUrls.join('\n'));
  // What the server last took: "Saved." holds until something is changed again.
  const [saved, setSaved] = useState('');
  const unchanged = saved !== '' && saved === JSON.stringify([s, urls]);
  const save = useMutation({
    // The server replaces the whole record: what was read is sent back with the changes.
    mutationFn: () => adminApi.putSettings(api, { ...s, allowedUrls: urls.split('\n').map((u) => u.trim()).filter(Boolean) }),
    onSuccess: (x) => {
      qc.setQueryData(['runtime-settings'], x);
      setS(x);
      setUrls(x.allowedUrls.join('\n'));
      setSaved(JSON.stringify([x, x.allowedUrls.join('\n')]));
      // The header names the site from the signed-in answer: read it again for a new name.
      if (x.siteName !== start.siteName) api.me().then(onMe, () => {});
    },
  });
  const fe = fieldErrors(save.error);
  const h = s.header;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate();
  };
  const tokenErrors = Object.entries(fe).filter(([k]) => k.startsWith('colorTokens'));
  return (
    <form onSubmit={submit} noValidate>
      <FormError error={save.error} />
      <section className="card" aria-labelledby="rs-site">
        <h3 className="card__title" id="rs-site">
          Site and sign-out
        </h3>
        <div className="row">
          <Field
            label="Site name"
            value={s.siteName}
            maxLength={64}
            placeholder={configured || undefined}
            hint={
              s.siteName.trim() === ''
                ? configured
                  ? `Empty, so screens show “${configured}”, the name in the server’s configuration.`
                  : 'Empty, so screens show the name in the server’s configuration.'
                : undefined
            }
            onChange={(e) => setS({ ...s, siteName: e.target.value })}
            error={fe.siteName}
          />
          <SelectField
            label="Appearance of symbols"
            value={s.appearance}
            options={[
              ['pid', 'P&ID'],
              ['mimic', 'Mimic'],
              ['simple', 'Simple'],
            ]}
            onChange={(e) => setS({ ...s, appearance: e.target.value })}
            error={fe.appearance}
          />
        </div>
        <div className="row">
          <CheckField label="Sign out idle sessions" checked={s.idleEnabled} onChange={(e) => setS({ ...s, idleEnabled: e.target.checked })} />
          <Field label="Idle sign-out after (minutes)" type="number" min={1} max={1440} value={s.idleMinutes} onChange={(e) => setS({ ...s, idleMinutes: Number(e.target.value) })} error={fe.idleMinutes} />
        </div>
        <CheckField label="Animate symbols (motors turn, liquids flow)" checked={s.animations} onChange={(e) => setS({ ...s, animations: e.target.checked })} />
        <CheckField label="Operators may write to machines (control on)" checked={s.writesEnabled} onChange={(e) => setS({ ...s, writesEnabled: e.target.checked })} />
      </section>
      <section className="card" aria-labelledby="rs-links">
        <h3 className="card__title" id="rs-links">
          Outside links on HMI pages
        </h3>
        <p className="muted">Web pages and links on operator screens open only addresses that start with one of these. Empty: no outside address opens.</p>
        <TextAreaField label="Allowed addresses (one a line, http:// or https://)" rows={4} value={urls} onChange={(e) => setUrls(e.target.value)} error={fe.allowedUrls} />
      </section>
      <section className="card" aria-labelledby="rs-header">
        <h3 className="card__title" id="rs-header">
          Header and branding
        </h3>
        <fieldset className="fieldset">
          <legend>Controls shown in the operator header</legend>
          <div className="pchecks">
            {HEADER_CONTROLS.map(([k, label]) => (
              <CheckField
                key={k}
                label={label}
                checked={!h.hidden.includes(k)}
                onChange={(e) => setS({ ...s, header: { ...h, hidden: e.target.checked ? h.hidden.filter((x) => x !== k) : [...h.hidden, k] } })}
              />
            ))}
          </div>
          {fe['header.hidden'] ? <div className="field__error">{fe['header.hidden']}</div> : null}
        </fieldset>
        <div className="row">
          <Field label="Header colour (#rrggbb, empty: theme)" value={h.fill} onChange={(e) => setS({ ...s, header: { ...h, fill: e.target.value } })} error={fe['header.fill']} />
          <Field label="Header text colour" value={h.text} onChange={(e) => setS({ ...s, header: { ...h, text: e.target.value } })} error={fe['header.text']} />
          <Field label="Logo (uploaded image id)" value={h.logo} onChange={(e) => setS({ ...s, header: { ...h, logo: e.target.value } })} error={fe['header.logo']} />
          <Field label="Logo height (16 to 40 px, 0: usual)" type="number" value={h.logoHeight} onChange={(e) => setS({ ...s, header: { ...h, logoHeight: Number(e.target.value) } })} error={fe['header.logoHeight']} />
        </div>
        <div className="row">
          <Field label="Own header screen (id)" value={h.page} onChange={(e) => setS({ ...s, header: { ...h, page: e.target.value } })} error={fe['header.page']} />
          <Field label="Own sidebar screen (id)" value={h.sidebarPage} onChange={(e) => setS({ ...s, header: { ...h, sidebarPage: e.target.value } })} error={fe['header.sidebarPage']} />
        </div>
      </section>
      <section className="card" aria-labelledby="rs-tokens">
        <h3 className="card__title" id="rs-tokens">
          Colour tokens
        </h3>
        {tokenErrors.length ? <Notice kind="error">{tokenErrors.map(([, m]) => m).join(' ')}</Notice> : null}
        {s.colorTokens.map((t, i) => (
          <div className="row" key={i}>
            <Field label={`Token ${i + 1} name`} value={t.name} onChange={(e) => setS({ ...s, colorTokens: s.colorTokens.map((x, j) => (j === i ? { ...x, name: e.target.value } : x)) })} />
            <Field label={`Token ${i + 1} colour`} value={t.value} onChange={(e) => setS({ ...s, colorTokens: s.colorTokens.map((x, j) => (j === i ? { ...x, value: e.target.value } : x)) })} />
            <Field label={`Token ${i + 1} label`} value={t.label ?? ''} onChange={(e) => setS({ ...s, colorTokens: s.colorTokens.map((x, j) => (j === i ? { ...x, label: e.target.value } : x)) })} />
            <button type="button" className="btn btn--ghost" onClick={() => setS({ ...s, colorTokens: s.colorTokens.filter((_, j) => j !== i) })}>
              Remove token {i + 1}
            </button>
          </div>
        ))}
        <button type="button" className="btn" onClick={() => setS({ ...s, colorTokens: [...s.colorTokens, { name: '', value: '#000000', label: '' }] })}>
          Add a colour token
        </button>
      </section>
      <div className="form__actions">
        <SaveButton pending={save.isPending}>Save runtime settings</SaveButton>
        <span role="status" className={save.error ? 'bad' : 'muted'}>
          {save.isPending ? '' : save.error ? 'Not saved: see above.' : unchanged ? 'Saved. Open operator screens take the new settings at once.' : ''}
        </span>
      </div>
    </form>
  );
}

export function Help() {
  const { api } = useShell();
  const h = useQuery({ queryKey: ['help'], queryFn: () => adminApi.help(api) });
  const c = h.data?.contact;
  const rows: [string, string | undefined][] = c
    ? [
        ['Name', c.name],
        ['Phone', c.phone],
        ['WhatsApp', c.whatsapp],
        ['E-mail', c.email],
        ['Hours', c.hours],
        ['Website', c.website],
        ['Address', c.address],
      ]
    : [];
  return (
    <div className="page page--narrow">
      <PageHead title="Help and contact" meta="Whom to call, and what they ask first" />
      <ErrorNotice error={h.error} />
      {h.data ? (
        <>
          <section className="card" aria-labelledby="help-contact">
            <h3 className="card__title" id="help-contact">
              Support
            </h3>
            {rows.some(([, v]) => v) ? (
              <dl className="pkv">
                {rows
                  .filter(([, v]) => v)
                  .map(([k, v]) => (
                    <div key={k} style={{ display: 'contents' }}>
                      <dt>{k}</dt>
                      <dd>{k === 'E-mail' ? <a href={`mailto:${v}`}>{v}</a> : k === 'Phone' ? <a href={`tel:${v}`}>{v}</a> : v}</dd>
                    </div>
                  ))}
              </dl>
            ) : (
              <p className="muted">No support contact is set in this server's configuration (support: in config.yaml).</p>
            )}
          </section>
          <section className="card" aria-labelledby="help-facts">
            <h3 className="card__title" id="help-facts">
              Tell them
            </h3>
            <dl className="pkv">
              <dt>Version</dt>
              <dd data-version={h.data.version}>{h.data.version}</dd>
              <dt>Built</dt>
              <dd>{h.data.built}</dd>
              <dt>Computer</dt>
              <dd>{h.data.computer}</dd>
              <dt>Site</dt>
              <dd>{h.data.site || '—'}</dd>
              <dt>Signed in as</dt>
              <dd>
                {h.data.user} ({h.data.role})
              </dd>
            </dl>
          </section>
        </>
      ) : h.isPending ? (
        <Spinner label="Loading…" />
      ) : null}
    </div>
  );
}
