// Administrators: who hears about alarms and plant events. The mail route (the cloud
// relay or the plant's own mail server, its password shown only as set), the rules in
// the order they are offered each message, a test through one rule, and the latest
// delivery results with what waits for another attempt.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState, type FormEvent } from 'react';
import { ApiError, fieldErrors } from '../api/client';
import { notifyApi, type Delivery } from '../api/notify';
import { EVENTS, formOf, move, newRule, PRIORITIES, ruleBody, settingsBody, smtpBody, testFieldErrors, type NotifyForm, type RuleForm } from './form';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SaveButton, SelectField, Spinner, TextAreaField } from '../ui/controls';
import { ListTable, type Column } from '../ui/list';
import { useShell } from '../shell/context';
import { dropRow, findRow, patchRow, rowKey, sentIndex } from '../ui/rowkey';

const SECURITY = [
  ['starttls', 'STARTTLS (usually port 587)'],
  ['tls', 'TLS from the start (usually port 465)'],
  ['none', 'None'],
] as const;

export function Notifications() {
  const { api } = useShell();
  const qc = useQueryClient();
  const stored = useQuery({ queryKey: ['notifications'], queryFn: () => notifyApi.get(api) });
  const recent = useQuery({ queryKey: ['notifications', 'recent'], queryFn: () => notifyApi.recent(api), refetchInterval: 15_000 });
  const [f, setF] = useState<NotifyForm | null>(null);
  const [saved, setSaved] = useState(false);
  // A test's answer belongs to the rule it tested (by the rule's identity), and a save's
  // refusals to the rules as they were sent, wherever those rules have moved since.
  const [tested, setTested] = useState<{ key: string; result: Delivery } | null>(null);
  const [testError, setTestError] = useState<{ key: string; err: unknown } | null>(null);
  const [sent, setSent] = useState<RuleForm[]>([]);
  useEffect(() => {
    if (stored.data && !f) setF(formOf(stored.data));
  }, [stored.data, f]);
  const save = useMutation({
    mutationFn: (x: NotifyForm) => notifyApi.put(api, settingsBody(x)),
    onSuccess: (c) => {
      qc.setQueryData(['notifications'], c);
      setF(formOf(c));
      setSaved(true);
    },
  });
  const test = useMutation({
    mutationFn: ({ x, key }: { x: NotifyForm; key: string }) => notifyApi.test(api, x.via, smtpBody(x), ruleBody(findRow(x.rules, key)!.row)),
    onSuccess: (result, { key }) => {
      setTested({ key, result });
      void qc.invalidateQueries({ queryKey: ['notifications', 'recent'] });
    },
    onError: (err, { key }) => setTestError({ key, err }),
  });

  if (!f) {
    return (
      <div className="page">
        <PageHead title="Notifications" />
        {stored.isPending ? <Spinner label="Loading…" /> : <ErrorNotice error={stored.error} />}
      </div>
    );
  }

  // The refusals at the rules' places on screen now.
  const saveFe = fieldErrors(save.error);
  const fe: Record<string, string> = Object.fromEntries(Object.entries(saveFe).filter(([k]) => !/^rules\[\d+\]\./.test(k)));
  f.rules.forEach((r, i) => {
    const at = sentIndex(sent, r);
    for (const [k, v] of Object.entries(saveFe)) if (at >= 0 && k.startsWith(`rules[${at}].`)) fe[`rules[${i}].${k.slice(`rules[${at}].`.length)}`] = v;
  });
  const testAt = testError ? (findRow(f.rules, testError.key)?.index ?? -1) : -1;
  if (testError) Object.assign(fe, testFieldErrors(fieldErrors(testError.err), testAt));
  const known = (k: string) => k === 'via' || k.startsWith('smtp.') || /^rules\[\d+\]\./.test(k);
  const general = [save.error, testError?.err].find((e) => e instanceof ApiError && !Object.keys(fieldErrors(e)).some(known)) as ApiError | undefined;
  const change = (next: NotifyForm) => {
    setSaved(false);
    setF(next);
  };
  const setRule = (key: string, r: Partial<RuleForm>) => change({ ...f, rules: patchRow(f.rules, key, r) });
  const smtp = (k: 'host' | 'port' | 'security' | 'username' | 'from') => (e: { target: { value: string } }) =>
    change({ ...f, smtp: { ...f.smtp, [k]: k === 'port' ? Number(e.target.value) : e.target.value } });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setTestError(null);
    setTested(null);
    setSent(f.rules);
    save.mutate(f);
  };
  const runTest = (key: string) => {
    save.reset();
    setTestError(null);
    setTested(null);
    test.mutate({ x: f, key });
  };

  return (
    <div className="page page--narrow">
      <PageHead title="Notifications" meta="E-mails and webhooks for alarms and plant events" />
      <form className="card" onSubmit={submit} noValidate aria-label="Notification settings">
        {general ? <Notice kind="error">{general.message}</Notice> : null}
        {saved ? <Notice kind="info">Saved.</Notice> : null}
        <fieldset className="fieldset">
          <legend>How e-mails are sent</legend>
          <div className={fe.via ? 'field field--error' : 'field'} role="radiogroup" aria-label="Mail route">
            <label className="radio">
              <input type="radio" name="via" checked={f.via === 'tolvane'} onChange={() => change({ ...f, via: 'tolvane' })} /> Through Tolvane (the cloud relay)
            </label>
            <label className="radio">
              <input type="radio" name="via" checked={f.via === 'smtp'} onChange={() => change({ ...f, via: 'smtp' })} /> Through our own mail server
            </label>
            {fe.via ? <div className="field__error">{fe.via}</div> : null}
          </div>
          {f.via === 'smtp' ? (
            <>
              <div className="row">
                <Field label="Mail server" value={f.smtp.host} onChange={smtp('host')} error={fe['smtp.host']} />
                <Field label="Port" type="number" min={1} max={65535} value={f.smtp.port || ''} onChange={smtp('port')} />
              </div>
              <SelectField label="Security" value={f.smtp.security} onChange={smtp('security')} options={SECURITY} error={fe['smtp.security']} />
              <Field label="Sign-in name (empty: no sign-in)" autoComplete="off" value={f.smtp.username} onChange={smtp('username')} error={fe['smtp.username']} />
              <Field
                label="Password"
                type="password"
                autoComplete="new-password"
                placeholder={f.passwordSet ? 'Set — leave empty to keep' : 'Not set'}
                value={f.password}
                onChange={(e) => change({ ...f, password: e.target.value })}
                error={fe['smtp.password']}
                hint={f.passwordSet ? 'Enter it again when you change the server, port, security or sign-in name.' : undefined}
              />
              <Field label="Sender address" placeholder="Kelvanor <scada@plant.example>" value={f.smtp.from} onChange={smtp('from')} error={fe['smtp.from']} />
            </>
          ) : null}
        </fieldset>

        <h3 className="card__title">Rules</h3>
        <p className="muted small">Every message is offered to the rules in this order.</p>
        {f.rules.length === 0 ? <p className="muted">No rules: nobody is notified.</p> : null}
        {f.rules.map((r, i) => {
          const key = rowKey(r);
          return (
            <RuleCard
              key={key}
              rule={r}
              index={i}
              count={f.rules.length}
              fe={fe}
              onChange={(x) => setRule(key, x)}
              onMove={(by) => change({ ...f, rules: move(f.rules, i, by) })}
              onRemove={() => change({ ...f, rules: dropRow(f.rules, key) })}
              onTest={() => runTest(key)}
              testing={test.isPending && test.variables?.key === key}
              tested={tested?.key === key ? tested.result : null}
              state={recent.data?.ruleStates?.[r.name.trim()]}
            />
          );
        })}
        <div className="row">
          <button type="button" className="btn btn--small" onClick={() => change({ ...f, rules: [...f.rules, newRule('email')] })}>
            Add e-mail rule
          </button>
          <button type="button" className="btn btn--small" onClick={() => change({ ...f, rules: [...f.rules, newRule('webhook')] })}>
            Add webhook rule
          </button>
        </div>
        <div className="form__actions">
          <SaveButton pending={save.isPending} />
        </div>
      </form>
      <RecentDeliveries data={recent.data} error={recent.error} onRefresh={() => void recent.refetch()} />
    </div>
  );
}

function RuleCard({
  rule: r,
  index: i,
  count,
  fe,
  onChange,
  onMove,
  onRemove,
  onTest,
  testing,
  tested,
  state,
}: {
  rule: RuleForm;
  index: number;
  count: number;
  fe: Record<string, string>;
  onChange: (r: Partial<RuleForm>) => void;
  onMove: (by: -1 | 1) => void;
  onRemove: () => void;
  onTest: () => void;
  testing: boolean;
  tested: Delivery | null;
  state?: string;
}) {
  const at = (k: string) => fe[`rules[${i}].${k}`];
  const title = r.name.trim() || `Rule ${i + 1}`;
  return (
    <fieldset className="fieldset" aria-label={`Rule ${title}`}>
      <legend>{title}</legend>
      {state ? (
        <Notice kind="warning">{`${state.charAt(0).toUpperCase()}${state.slice(1)}.`}</Notice>
      ) : null}
      {tested ? (
        <Notice kind={tested.ok ? 'info' : 'error'}>{tested.ok ? `Test sent: ${tested.subject}` : `The test failed: ${tested.error ?? ''}`}</Notice>
      ) : null}
      <div className="row">
        <Field label="Rule name" value={r.name} maxLength={60} onChange={(e) => onChange({ name: e.target.value })} error={at('name')} />
        <SelectField
          label="Channel"
          value={r.channel}
          onChange={(e) => onChange({ channel: e.target.value })}
          options={[
            ['email', 'E-mail'],
            ['webhook', 'Webhook'],
          ]}
          error={at('channel')}
        />
      </div>
      <CheckField label="Enabled" checked={r.enabled} onChange={(e) => onChange({ enabled: e.target.checked })} />
      {r.channel === 'email' ? (
        <>
          <TextAreaField label="E-mail addresses (one a line)" rows={3} value={r.toText} onChange={(e) => onChange({ toText: e.target.value })} error={at('to')} />
          <CheckField label="Also every administrator" checked={r.admins} onChange={(e) => onChange({ admins: e.target.checked })} />
        </>
      ) : (
        <>
          <Field label="Webhook address" placeholder="https://hooks.example.com/…" value={r.url} onChange={(e) => onChange({ url: e.target.value })} error={at('url')} />
          <Field label="Extra header (optional)" placeholder="Authorization: Bearer …" autoComplete="off" value={r.header} onChange={(e) => onChange({ header: e.target.value })} error={at('header')} />
          <TextAreaField label="Message body (empty: the standard JSON)" rows={3} value={r.body} onChange={(e) => onChange({ body: e.target.value })} error={at('body')} />
        </>
      )}
      <SelectField label="Alarm priorities" value={String(r.maxPriority)} onChange={(e) => onChange({ maxPriority: Number(e.target.value) })} options={PRIORITIES} error={at('maxPriority')} />
      <div className={at('events') ? 'field field--error' : 'field'} role="group" aria-label="Events">
        <span className="field__label">Events</span>
        {EVENTS.map(([k, label]) => (
          <CheckField
            key={k}
            label={label}
            checked={r.events.includes(k)}
            onChange={(e) => onChange({ events: e.target.checked ? [...r.events, k] : r.events.filter((x) => x !== k) })}
          />
        ))}
        {at('events') ? <div className="field__error">{at('events')}</div> : null}
      </div>
      <CheckField label="Communication alarms and every system message" checked={r.comm} onChange={(e) => onChange({ comm: e.target.checked })} />
      <div className="row">
        <button type="button" className="btn btn--small" onClick={onTest} disabled={testing}>
          {testing ? 'Sending…' : 'Send a test'}
        </button>
        <button type="button" className="btn btn--small btn--ghost" onClick={() => onMove(-1)} disabled={i === 0}>
          Move up
        </button>
        <button type="button" className="btn btn--small btn--ghost" onClick={() => onMove(1)} disabled={i === count - 1}>
          Move down
        </button>
        <button type="button" className="btn btn--small btn--ghost" onClick={onRemove}>
          Remove rule
        </button>
      </div>
    </fieldset>
  );
}

const DELIVERY_COLUMNS: Column<Delivery>[] = [
  { header: 'Time', cell: (d) => d.ts },
  {
    header: 'Rule',
    cell: (d) => (
      <>
        {d.rule} <span className="muted">({d.channel === 'webhook' ? 'webhook' : 'e-mail'})</span>
      </>
    ),
  },
  { header: 'Subject', cell: (d) => d.subject },
  { header: 'Result', cell: (d) => (d.ok ? <span className="pill pill--ok">Sent</span> : <span className="pill pill--error">{d.error || 'Failed'}</span>) },
];

function RecentDeliveries({ data, error, onRefresh }: { data?: { results: Delivery[] | null; dropped: number; retrying: number }; error: unknown; onRefresh: () => void }) {
  const results = data?.results ?? [];
  return (
    <section className="card" aria-label="Recent deliveries">
      <h3 className="card__title">Recent deliveries</h3>
      <ErrorNotice error={error} />
      {data ? (
        <p className="muted small">
          {data.retrying > 0 ? `${data.retrying} waiting for another attempt. ` : 'Nothing waits for another attempt. '}
          {data.dropped > 0 ? `${data.dropped} dropped because the queue was full.` : ''}
        </p>
      ) : null}
      {results.length === 0 ? (
        <p className="muted">No messages sent since the server started.</p>
      ) : (
        <ListTable rows={results} rowKey={(_, k) => k} rowData={(d) => ({ 'data-delivery-ok': String(d.ok) })} columns={DELIVERY_COLUMNS} />
      )}
      <button type="button" className="btn btn--small" onClick={onRefresh}>
        Refresh
      </button>
    </section>
  );
}
