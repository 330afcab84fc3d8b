// The shift logbook: entries by category with search, the handover view of the last
// shifts, and (administrators) the entry types. The panel is also the operator runtime's
// logbook component.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useId, useMemo, useState, type FormEvent } from 'react';
import type { ApiClient } from '../api/client';
import { fieldErrors } from '../api/client';
import { logbookApi, type LogbookConfig, type LogbookEntry } from '../api/production';
import { isAdmin, useShell } from '../shell/context';
import { dropRow, patchRow, rowKey, sentIndex } from '../ui/rowkey';
import { DateTimeField, ErrorNotice, Field, FormError, Notice, PageHead, SelectField, Spinner, TextAreaField } from '../ui/controls';
import { logbookProblem, type FieldProblem } from './rules';
import { DownloadButton, Tabs, when } from './ui';

export function Logbook() {
  const { me } = useShell();
  const [tab, setTab] = useState<'entries' | 'handover' | 'types'>('entries');
  const tabs: ['entries' | 'handover' | 'types', string][] = [
    ['entries', 'Entries'],
    ['handover', 'Shift handover'],
  ];
  if (isAdmin(me)) tabs.push(['types', 'Entry types']);
  return (
    <div className="page">
      <PageHead title="Shift logbook" meta="What happened on each shift, kept unchanged once written">
        <Tabs label="Logbook views" value={tab} options={tabs} onChange={setTab} />
      </PageHead>
      {tab === 'entries' ? <LogbookPanel /> : tab === 'handover' ? <Handover /> : <TypesForm />}
    </div>
  );
}

export function useLogbookConfig(api: ApiClient) {
  return useQuery({ queryKey: ['logbook-config'], queryFn: () => logbookApi.config(api) });
}

// The equipment named in entries so far: the filter's choices and the entry form's suggestions.
function useLogbookSources(api: ApiClient, enabled: boolean) {
  return useQuery({ queryKey: ['logbook', 'sources'], queryFn: () => logbookApi.sources(api), enabled, staleTime: 60_000 });
}

// The form and the list; compact on an operator screen.
export function LogbookPanel({ compact, source: fixedSource, api: given, readOnly }: { compact?: boolean; source?: string; api?: ApiClient; readOnly?: boolean }) {
  const shell = useShell();
  const api = given ?? shell.api;
  const cfg = useLogbookConfig(api);
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState('');
  const [from, setFrom] = useState('');
  const [user, setUser] = useState('');
  const [equipment, setEquipment] = useState('');
  const q: Record<string, string> = {};
  if (search.trim()) q.q = search.trim();
  if (category) q.category = category;
  const source = fixedSource ?? equipment;
  if (source) q.source = source;
  if (user.trim()) q.user = user.trim();
  if (from) q.from = new Date(from).toISOString();
  const list = useQuery({ queryKey: ['logbook', q], queryFn: () => logbookApi.list(api, q), refetchInterval: 30_000 });
  const sources = useLogbookSources(api, !compact || fixedSource === undefined);
  const types = cfg.data?.types ?? [];
  const label = (v: string) => types.find((t) => t.value === v)?.label ?? v;
  return (
    <div className={compact ? 'plogbook plogbook--compact' : 'plogbook'}>
      {shell.me.user.role !== 'viewer' && !readOnly ? <EntryForm api={api} config={cfg.data} source={fixedSource} sources={sources.data ?? []} compact={compact} /> : null}
      {!compact ? (
        <div className="ptoolbar">
          <Field label="Search notes and equipment" type="search" value={search} onChange={(e) => setSearch(e.target.value)} />
          <SelectField label="Category" value={category} options={[['', 'All categories'], ...types.map((t) => [t.value, t.label] as const)]} onChange={(e) => setCategory(e.target.value)} />
          {fixedSource === undefined ? (
            <SelectField label="Equipment" value={equipment} options={[['', 'All equipment'], ...(sources.data ?? []).map((x) => [x, x] as const)]} onChange={(e) => setEquipment(e.target.value)} />
          ) : null}
          <Field label="Written by" type="search" value={user} placeholder="Any user" onChange={(e) => setUser(e.target.value)} />
          <DateTimeField label="Since (empty: 7 days)" value={from} onChange={(e) => setFrom(e.target.value)} />
          {cfg.data?.canExport ? <DownloadButton api={api} label="Export PDF" fetch={(a) => logbookApi.pdf(a, q)} /> : null}
        </div>
      ) : null}
      <ErrorNotice error={list.error} />
      {list.isPending ? <Spinner label="Loading the logbook…" /> : null}
      {list.data ? <Entries entries={list.data} label={label} /> : null}
    </div>
  );
}

function Entries({ entries, label }: { entries: LogbookEntry[]; label: (v: string) => string }) {
  if (entries.length === 0) return <p className="muted">No entries.</p>;
  return (
    <ol className="plist" aria-label="Logbook entries">
      {entries.map((e) => (
        <li key={e.id} className="pentry" data-entry={e.id}>
          <div className="pentry__head">
            <strong>{label(e.category)}</strong>
            <span>{when(e.ts)}</span>
            <span>{e.username}</span>
            {e.source ? <span>· {e.source}</span> : null}
          </div>
          <div className="pentry__note">{e.note}</div>
        </li>
      ))}
    </ol>
  );
}

function EntryForm({ api, config, source, sources, compact }: { api: ApiClient; config?: LogbookConfig; source?: string; sources: string[]; compact?: boolean }) {
  const listId = useId();
  const qc = useQueryClient();
  const [category, setCategory] = useState('');
  const [equipment, setEquipment] = useState(source ?? '');
  const [note, setNote] = useState('');
  const [local, setLocal] = useState<FieldProblem | null>(null);
  const [done, setDone] = useState(false);
  const add = useMutation({
    mutationFn: () => logbookApi.add(api, { category: category || config?.types[0]?.value || '', source: equipment.trim(), note: note.trim() }),
    onSuccess: () => {
      setNote('');
      setDone(true);
      void qc.invalidateQueries({ queryKey: ['logbook'] });
    },
  });
  const fe = { ...fieldErrors(add.error), ...(local ? { [local.field]: local.message } : {}) };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setDone(false);
    const p = logbookProblem({ note, source: equipment });
    setLocal(p);
    if (!p) add.mutate();
  };
  return (
    <form className={compact ? '' : 'card'} onSubmit={submit} noValidate aria-label="New logbook entry">
      <FormError error={add.error} />
      {done ? <Notice kind="info">Written in the logbook.</Notice> : null}
      <div className="row">
        <SelectField label="Category" value={category || config?.types[0]?.value || ''} options={(config?.types ?? []).map((t) => [t.value, t.label] as const)} onChange={(e) => setCategory(e.target.value)} error={fe.category} />
        {source === undefined ? (
          <>
            <Field label="Equipment (optional)" value={equipment} list={listId} autoComplete="off" onChange={(e) => setEquipment(e.target.value)} error={fe.source} />
            <datalist id={listId}>
              {sources.map((x) => (
                <option key={x} value={x} />
              ))}
            </datalist>
          </>
        ) : null}
      </div>
      <TextAreaField label="Note" value={note} rows={compact ? 2 : 3} onChange={(e) => setNote(e.target.value)} error={fe.note} />
      <div className="form__actions">
        <button type="submit" className="btn btn--primary" disabled={add.isPending}>
          Write entry
        </button>
      </div>
    </form>
  );
}

// The handover: the last day's entries, newest shift first, with the handover notes on top.
function Handover() {
  const { api } = useShell();
  const cfg = useLogbookConfig(api);
  const since = useMemo(() => new Date(Date.now() - 24 * 3600 * 1000).toISOString(), []);
  const list = useQuery({ queryKey: ['logbook', { from: since }], queryFn: () => logbookApi.list(api, { from: since }) });
  const types = cfg.data?.types ?? [];
  const label = (v: string) => types.find((t) => t.value === v)?.label ?? v;
  const handover = (list.data ?? []).filter((e) => e.category === 'handover');
  const rest = (list.data ?? []).filter((e) => e.category !== 'handover');
  return (
    <>
      <ErrorNotice error={list.error} />
      <div className="pcols">
        <section className="card" aria-labelledby="lb-handover">
          <h3 className="card__title" id="lb-handover">
            Handover notes (24 h)
          </h3>
          <Entries entries={handover} label={label} />
        </section>
        <section className="card" aria-labelledby="lb-rest">
          <h3 className="card__title" id="lb-rest">
            Everything else (24 h)
          </h3>
          <Entries entries={rest} label={label} />
        </section>
      </div>
    </>
  );
}

function TypesForm() {
  const { api } = useShell();
  const qc = useQueryClient();
  const cfg = useLogbookConfig(api);
  const [c, setC] = useState<LogbookConfig | null>(null);
  const [sent, setSent] = useState<LogbookConfig['types']>([]);
  const save = useMutation({
    mutationFn: (x: LogbookConfig) => logbookApi.putConfig(api, x),
    onSuccess: (x) => {
      setC(x);
      qc.setQueryData(['logbook-config'], x);
    },
  });
  const fe = fieldErrors(save.error);
  const cur = c ?? cfg.data;
  if (!cur) return cfg.error ? <ErrorNotice error={cfg.error} /> : <Spinner label="Loading…" />;
  const setType = (key: string, k: 'value' | 'label', v: string) => setC({ ...cur, types: patchRow(cur.types, key, { [k]: v }) });
  // A refusal names a type by its place in the list that was sent.
  const typeErr = (t: (typeof cur.types)[number], k: string) => {
    const at = sentIndex(sent, t);
    return at < 0 ? undefined : fe[`types[${at}].${k}`];
  };
  const ROLES = ['viewer', 'user', 'supervisor', 'admin'];
  return (
    <form
      className="card"
      onSubmit={(e) => {
        e.preventDefault();
        setSent(cur.types);
        save.mutate({ types: cur.types, retentionDays: cur.retentionDays, exportRoles: cur.exportRoles });
      }}
      noValidate
    >
      {save.isSuccess ? <Notice kind="info">Saved.</Notice> : null}
      <FormError error={save.error} />
      {fe.types ? <Notice kind="error">{fe.types}</Notice> : null}
      {cur.types.map((t, i) => {
        const key = rowKey(t);
        return (
          <div className="row" key={key}>
            <Field label={`Type ${i + 1} code`} value={t.value} onChange={(e) => setType(key, 'value', e.target.value)} error={typeErr(t, 'value')} />
            <Field label={`Type ${i + 1} name`} value={t.label} onChange={(e) => setType(key, 'label', e.target.value)} error={typeErr(t, 'label')} />
            <button type="button" className="btn btn--ghost" onClick={() => setC({ ...cur, types: dropRow(cur.types, key) })}>
              Remove type {i + 1}
            </button>
          </div>
        );
      })}
      <div className="row">
        <Field label="Keep entries (days, 0 for ever)" type="number" value={cur.retentionDays} onChange={(e) => setC({ ...cur, retentionDays: Number(e.target.value) })} error={fe.retentionDays} />
      </div>
      <fieldset className="fieldset">
        <legend>Who may export the logbook</legend>
        {ROLES.map((r) => (
          <label key={r} className="field--check" style={{ marginRight: 14 }}>
            <input
              type="checkbox"
              checked={r === 'admin' || cur.exportRoles.includes(r)}
              disabled={r === 'admin'}
              onChange={(e) => setC({ ...cur, exportRoles: e.target.checked ? [...cur.exportRoles, r] : cur.exportRoles.filter((x) => x !== r) })}
            />{' '}
            {r}
          </label>
        ))}
      </fieldset>
      <div className="form__actions">
        <button type="button" className="btn" onClick={() => setC({ ...cur, types: [...cur.types, { value: '', label: '' }] })}>
          Add a type
        </button>
        <button type="submit" className="btn btn--primary" disabled={save.isPending}>
          Save entry types
        </button>
      </div>
    </form>
  );
}
