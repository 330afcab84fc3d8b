// What recipe loads left behind: batch records with their integrity check, and the live
// deviations of each machine from the recipe last loaded with their log.
import { useMutation, useQuery } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { Link, useSearchParams } from 'react-router';
import { recipesApi, type BatchItem, type BatchQuery, type BatchRecord, type VarianceEntry, type VarianceField } from '../api/recipes';
import { localToISO } from '../alarms/history';
import { saveBlob } from '../machines/files';
import { showValue } from './values';
import { CloseRow, Dialog } from '../ui/dialog';
import { ListTable, type Column } from '../ui/list';
import { DateTimeField, ErrorNotice, Field, Notice, PageHead, SelectField, Spinner } from '../ui/controls';
import { formatInstant } from '../alarms/AlarmList';
import { roleRank, useShell } from '../shell/context';
import { writtenColumns } from './RecipeLoad';

const RESULT_TEXT: Record<string, string> = { ok: 'Loaded', partial: 'Partly loaded', failed: 'Failed', refused: 'Refused' };
// How the load came about: a person's, or a rule's.
const SOURCE_TEXT: Record<string, string> = { user: 'by hand', rule: 'automatically' };

// The batch list; a record's start opens its detail.
function batchListColumns(open: (id: number) => void): Column<BatchRecord>[] {
  return [
    {
      header: 'Started',
      className: 'small mono',
      cell: (b) => (
        <button type="button" className="btn btn--small btn--ghost" onClick={() => open(b.id)}>
          {formatInstant(b.startedAt)}
        </button>
      ),
    },
    {
      header: 'Recipe',
      cell: (b) => (
        <>
          {b.recipe} <span className="muted small">v{b.version}</span>
          <div className="small muted">{b.template}</div>
        </>
      ),
    },
    { header: 'Machine', cell: (b) => b.machine },
    {
      header: 'By',
      className: 'small',
      cell: (b) => (
        <>
          {b.username}
          {b.rule ? <div className="muted">rule {b.rule}</div> : null}
        </>
      ),
    },
    { header: 'Result', cell: (b) => <span className={`pill pill--${b.result === 'ok' ? 'ok' : 'error'}`}>{RESULT_TEXT[b.result] ?? b.result}</span> },
    { header: 'Message', className: 'small', cell: (b) => b.message },
  ];
}


export function RecipeTabs({ on }: { on: 'recipes' | 'batches' | 'variance' }) {
  const { me } = useShell();
  return (
    <div className="tabs" role="navigation" aria-label="Recipe screens">
      <Link className={on === 'recipes' ? 'tab tab--on' : 'tab'} to="/recipes">
        Recipes
      </Link>
      {roleRank(me.user.role) >= 2 ? (
        <Link className={on === 'batches' ? 'tab tab--on' : 'tab'} to="/recipes/batch-records">
          Batch records
        </Link>
      ) : null}
      <Link className={on === 'variance' ? 'tab tab--on' : 'tab'} to="/recipes/variance">
        Deviations
      </Link>
    </div>
  );
}

export function BatchRecords() {
  const { api } = useShell();
  const [params] = useSearchParams();
  const templates = useQuery({ queryKey: ['recipe-templates'], queryFn: () => recipesApi.templates(api) });
  const [form, setForm] = useState({ template: '', result: '', q: '', from: '', to: '' });
  const [query, setQuery] = useState<BatchQuery>({});
  const [offset, setOffset] = useState(0);
  const list = useQuery({ queryKey: ['batch-records', query, offset], queryFn: () => recipesApi.batches(api, { ...query, limit: 50, offset }) });
  const [open, setOpen] = useState<number | null>(() => Number(params.get('id')) || null);
  const csv = useMutation({ mutationFn: () => recipesApi.batchesCSV(api, query), onSuccess: ({ blob, filename }) => saveBlob(blob, filename) });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setOffset(0);
    setQuery({
      template: form.template ? Number(form.template) : undefined,
      result: form.result || undefined,
      q: form.q || undefined,
      from: form.from ? localToISO(form.from) : undefined,
      to: form.to ? localToISO(form.to) : undefined,
    });
  };
  return (
    <div className="page">
      <PageHead title="Batch records" meta="Every recipe load, with what was sent and read back">
        <button type="button" className="btn btn--ghost" disabled={csv.isPending} onClick={() => csv.mutate()}>
          Download CSV
        </button>
      </PageHead>
      <RecipeTabs on="batches" />
      <form className="filters" onSubmit={submit}>
        <SelectField
          label="Template"
          value={form.template}
          onChange={(e) => setForm({ ...form, template: e.target.value })}
          options={[['', 'All'] as const, ...(templates.data ?? []).map((t) => [String(t.id), t.name] as const)]}
        />
        <SelectField
          label="Result"
          value={form.result}
          onChange={(e) => setForm({ ...form, result: e.target.value })}
          options={[['', 'Any'] as const, ...Object.entries(RESULT_TEXT).map(([k, v]) => [k, v] as const)]}
        />
        <Field label="Search" type="search" value={form.q} onChange={(e) => setForm({ ...form, q: e.target.value })} placeholder="Recipe, template or user" />
        <DateTimeField label="From" value={form.from} onChange={(e) => setForm({ ...form, from: e.target.value })} />
        <DateTimeField label="To" value={form.to} onChange={(e) => setForm({ ...form, to: e.target.value })} />
        <button type="submit" className="btn">
          Show
        </button>
      </form>
      {list.isPending ? <Spinner label="Loading…" /> : null}
      <ErrorNotice error={list.error ?? csv.error} />
      {list.data && list.data.length === 0 ? (
        <div className="empty">
          <h3>No batch records</h3>
          <p>A record is kept for every load of a recipe, refused loads included.</p>
        </div>
      ) : null}
      {list.data && list.data.length > 0 ? (
        <>
          <ListTable rows={list.data} rowKey={(b) => b.id} rowData={(b) => ({ 'data-batch': String(b.id) })} columns={batchListColumns(setOpen)} />
          <div className="form__actions">
            <button type="button" className="btn btn--small" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - 50))}>
              Newer
            </button>
            <button type="button" className="btn btn--small" disabled={list.data.length < 50} onClick={() => setOffset(offset + 50)}>
              Older
            </button>
          </div>
        </>
      ) : null}
      {open ? <BatchDetail id={open} onClose={() => setOpen(null)} /> : null}
    </div>
  );
}

function BatchDetail({ id, onClose }: { id: number; onClose: () => void }) {
  const { api } = useShell();
  const rec = useQuery({ queryKey: ['batch-record', id], queryFn: () => recipesApi.batch(api, id) });
  const b: BatchRecord | undefined = rec.data;
  return (
    <Dialog title={`Batch record ${id}`} onClose={onClose} full>
      {rec.isPending ? <Spinner label="Loading…" /> : null}
      <ErrorNotice error={rec.error} />
      {b ? (
        <>
          {b.hashOK ? (
            <Notice kind="info">Integrity check passed: the record is as it was written.</Notice>
          ) : (
            <Notice kind="error">Integrity check failed: this record was changed after it was written.</Notice>
          )}
          <dl className="stats">
            <dt>Recipe</dt>
            <dd>
              {b.recipe} (version {b.version}
              {b.parentVersion ? `, master version ${b.parentVersion}` : ''}) of {b.template}
            </dd>
            <dt>Machine</dt>
            <dd>{b.machine}</dd>
            <dt>When</dt>
            <dd>
              {formatInstant(b.startedAt)} – {formatInstant(b.finishedAt)}
            </dd>
            <dt>By</dt>
            <dd>
              {b.username}, {SOURCE_TEXT[b.source] ?? b.source}
              {b.rule && !b.username.includes(b.rule) ? ` by the rule ${b.rule}` : ''}
            </dd>
            {b.factor !== 1 ? (
              <>
                <dt>Factor</dt>
                <dd>{b.factor}</dd>
              </>
            ) : null}
            <dt>Reason</dt>
            <dd>{b.reason || '—'}</dd>
            <dt>Result</dt>
            <dd>
              {RESULT_TEXT[b.result] ?? b.result}
              {b.message ? `: ${b.message}` : ''}
            </dd>
          </dl>
          {b.items.length > 0 ? (
            <ListTable label="Tags written" rows={b.items} rowKey={(i) => i.key} rowClass={(i) => (i.code ? 'row--bad' : undefined)} columns={BATCH_COLUMNS} />
          ) : (
            <p className="muted">Nothing was written.</p>
          )}
        </>
      ) : null}
      <CloseRow onClose={onClose} kind="ghost" />
    </Dialog>
  );
}

// A recipe field by its label, with its unit.
function fieldColumn<T extends { label: string; unit: string }>(): Column<T> {
  return {
    header: 'Field',
    cell: (f) => (
      <>
        {f.label}
        {f.unit ? <span className="muted"> {f.unit}</span> : null}
      </>
    ),
  };
}

const BATCH_COLUMNS: Column<BatchItem>[] = [
  fieldColumn<BatchItem>(),
  ...writtenColumns<BatchItem>(),
];

const STATE_TEXT: Record<string, string> = { ok: 'As loaded', variance: 'Differs', unknown: 'Unknown', match: 'As loaded' };
const ENDED_TEXT: Record<string, string> = { back_to_recipe: 'back to the recipe', recipe_loaded: 'a recipe was loaded' };

const VARIANCE_COLUMNS: Column<VarianceField>[] = [
  fieldColumn<VarianceField>(),
  { header: 'Tag', className: 'small mono', cell: (f) => f.tag },
  { header: 'Recipe', num: true, cell: (f) => showValue(f.recipe) },
  { header: 'Machine', num: true, cell: (f) => showValue(f.live) },
  { header: 'State', cell: (f) => STATE_TEXT[f.state] ?? f.state },
];

const LOG_COLUMNS: Column<VarianceEntry>[] = [
  { header: 'Started', className: 'small mono', cell: (e) => formatInstant(e.startedAt) },
  { header: 'Ended', className: 'small', cell: (e) => (e.endedAt ? `${formatInstant(e.endedAt)}, ${ENDED_TEXT[e.endedHow] ?? e.endedHow}` : 'still open') },
  {
    header: 'Recipe',
    cell: (e) => (
      <>
        {e.recipe} v{e.version}
      </>
    ),
  },
  { header: 'Fields', className: 'small', cell: (e) => e.fields.map((f) => `${f.label}: ${showValue(f.live)} (recipe ${showValue(f.recipe)})`).join('; ') },
];

export function RecipeVariance() {
  const { api } = useShell();
  const states = useQuery({ queryKey: ['recipe-variance'], queryFn: () => recipesApi.variance(api), refetchInterval: 2000 });
  const [logOf, setLogOf] = useState<number | null>(null);
  const log = useQuery({ queryKey: ['recipe-variance-log', logOf], queryFn: () => recipesApi.varianceLog(api, logOf!), enabled: logOf !== null });
  return (
    <div className="page">
      <PageHead title="Recipe deviations" meta="Each machine’s values against the recipe last loaded, every 2 seconds" />
      <RecipeTabs on="variance" />
      {states.isPending ? <Spinner label="Loading…" /> : null}
      <ErrorNotice error={states.error} />
      {states.data && states.data.length === 0 ? (
        <div className="empty">
          <h3>No recipe is being watched</h3>
          <p>A template’s values are watched once a recipe of it has been loaded.</p>
        </div>
      ) : null}
      {(states.data ?? []).map((v) => (
        <section key={v.templateId} className="card" aria-label={v.template}>
          <div className="card__title">
            {v.template}: {v.recipe} <span className="muted small">v{v.version}</span>{' '}
            <span className={`pill pill--${v.state === 'ok' ? 'ok' : v.state === 'variance' ? 'error' : 'no_columns'}`}>{STATE_TEXT[v.state] ?? v.state}</span>
            {v.since ? <span className="small muted"> since {formatInstant(v.since)}</span> : null}
          </div>
          <p className="small muted">
            Loaded {formatInstant(v.loadedAt)} by {v.loadedBy}
            {v.complete ? '' : ' (not every value reached the machine)'}
          </p>
          <ListTable rows={v.fields} rowKey={(f) => f.key} rowClass={(f) => (f.state === 'variance' ? 'row--bad' : undefined)} columns={VARIANCE_COLUMNS} wrap={false} />
          <div className="form__actions">
            <button type="button" className="btn btn--small btn--ghost" onClick={() => setLogOf(logOf === v.templateId ? null : v.templateId)}>
              {logOf === v.templateId ? 'Hide the log' : 'Show the log'}
            </button>
          </div>
          {logOf === v.templateId ? (
            <>
              <ErrorNotice error={log.error} />
              {log.data && log.data.length === 0 ? <p className="muted">No deviation lasted long enough to be logged.</p> : null}
              {log.data && log.data.length > 0 ? (
                <ListTable rows={log.data} rowKey={(e) => e.id} columns={LOG_COLUMNS} label="Deviation log" wrap={false} />
              ) : null}
            </>
          ) : null}
        </section>
      ))}
    </div>
  );
}
