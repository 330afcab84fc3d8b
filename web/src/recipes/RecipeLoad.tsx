// Loading a recipe (the preview first, then the confirmation the write gate asks for,
// then each tag's result) and a recipe's versions with their difference, review and
// restore.
import { useMutation, useQuery } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { Link } from 'react-router';
import { recipesApi, type LoadItem, type LoadResult, type PreviewRow, type Recipe, type RecipeTemplate, type RecipeVersion } from '../api/recipes';
import { diffValues, formatValue, showValue, STATUS_TEXT } from './values';
import { CloseRow, Dialog } from '../ui/dialog';
import { ListTable, type Column } from '../ui/list';
import { CheckField, ErrorNotice, Field, Notice, Spinner } from '../ui/controls';
import { formatInstant } from '../alarms/AlarmList';
import { roleRank, useShell } from '../shell/context';

const ITEM_TEXT: Record<string, string> = {
  ok: 'Written',
  written: 'Written',
  unchanged: 'Unchanged',
  failed: 'Failed',
  unverified: 'Read back differs',
  not_written: 'Not sent',
};


// What the load will write, field by field, against what the tags hold now.
function previewColumns(tpl: RecipeTemplate): Column<PreviewRow>[] {
  return [
    {
      header: 'Field',
      cell: (r) => (
        <>
          {r.label}
          {r.unit ? <span className="muted"> {r.unit}</span> : null}
          {r.source === 'master' ? <div className="small muted">from the master</div> : null}
        </>
      ),
    },
    { header: 'Tag', className: 'small mono', cell: (r) => (r.stored ? <span className="muted">kept in the recipe only</span> : r.tag) },
    { header: 'Now', num: true, cell: (r) => showValue(r.current) },
    { header: 'Recipe', num: true, cell: (r) => formatValue(tpl.fields.find((f) => f.key === r.key), r.base) },
    { header: 'Will be', num: true, cell: (r) => <strong>{showValue(r.new)}</strong> },
    { header: 'Note', className: (r) => (r.message ? 'bad small' : 'small muted'), cell: (r) => r.message ?? (r.stored ? '' : r.changed ? 'changes' : 'no change') },
  ];
}

type Written = Pick<LoadItem, 'tag' | 'old' | 'new' | 'readBack' | 'code' | 'status' | 'message'>;

// Each tag a load wrote: what it held, what was sent and what it read back, and its
// outcome in the same words in the load's result and in its batch record.
export function writtenColumns<T extends Written>(): Column<T>[] {
  return [
    { header: 'Tag', className: 'small mono', cell: (i) => i.tag },
    { header: 'Before', num: true, cell: (i) => showValue(i.old) },
    { header: 'Sent', num: true, cell: (i) => showValue(i.new) },
    { header: 'Read back', num: true, cell: (i) => showValue(i.readBack) },
    { header: 'Result', className: (i) => (i.code ? 'bad small' : 'small'), cell: (i) => i.message ?? ITEM_TEXT[i.status] ?? i.status },
  ];
}

export function LoadDialog({ tpl, recipe, onClose, onLoaded }: { tpl: RecipeTemplate; recipe: Recipe; onClose: () => void; onLoaded: () => void }) {
  const { api } = useShell();
  const scales = tpl.fields.some((f) => f.scalable);
  const [factorText, setFactorText] = useState('1');
  const factor = Number(factorText) || 0;
  const preview = useQuery({
    queryKey: ['recipe-preview', recipe.id, factor],
    queryFn: () => recipesApi.preview(api, recipe.id, factor),
    retry: false,
  });
  const [reason, setReason] = useState('');
  const [password, setPassword] = useState('');
  const [sure, setSure] = useState(false);
  const [result, setResult] = useState<LoadResult | null>(null);
  const p = preview.data;
  const load = useMutation({
    mutationFn: () =>
      recipesApi.load(api, recipe.id, {
        confirm: sure,
        updatedAt: recipe.updatedAt,
        parentVersion: p?.recipe.parentVersion ?? 0,
        factor,
        reason,
        password,
      }),
    onSuccess: (r) => {
      setResult(r);
      onLoaded();
    },
  });
  const needReason = p?.confirm === 'confirm_with_reason' || p?.confirm === 'confirm_with_password';
  const needPassword = p?.confirm === 'confirm_with_password';
  const canSend = !!p && p.ready && sure && (!needReason || reason.trim() !== '') && (!needPassword || password !== '') && !load.isPending && !result;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (canSend) load.mutate();
  };
  return (
    <Dialog title={`Load ${recipe.name}`} onClose={onClose} full>
      <form onSubmit={submit} noValidate>
        {scales ? (
          <Field
            label="Factor"
            inputMode="decimal"
            value={factorText}
            onChange={(e) => setFactorText(e.target.value)}
            hint="Scales the fields marked scalable; 1 loads the values as stored"
          />
        ) : null}
        {preview.isPending ? <Spinner label="Reading the machine’s present values…" /> : null}
        <ErrorNotice error={preview.error} />
        {p ? (
          <>
            <p className="muted">
              Into <strong>{p.machine || tpl.machine}</strong>
              {p.recipe.version !== recipe.version ? ` · version ${p.recipe.version}` : ''}
              {p.factor !== 1 ? ` · factor ${p.factor}` : ''}
            </p>
            {p.warnings.map((w) => (
              <Notice key={w.code + w.message} kind="warning">
                {w.message}
              </Notice>
            ))}
            {p.blockers.map((b) => (
              <Notice key={b.code + b.message} kind="error">
                {b.message}
              </Notice>
            ))}
            <ListTable
              rows={p.rows}
              rowKey={(r) => r.key}
              rowData={(r) => ({ 'data-field': r.key })}
              rowClass={(r) => (r.message ? 'row--bad' : r.changed ? undefined : 'row--inactive')}
              columns={previewColumns(tpl)}
            />
            {!result ? (
              <>
                {needReason ? <Field label="Reason" value={reason} onChange={(e) => setReason(e.target.value)} hint="Kept in the batch record and the audit log" /> : null}
                {needPassword ? (
                  <Field label="Your password" type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} hint="This load asks for your signature" />
                ) : null}
                <CheckField label="I have checked the values: load them into the machine" checked={sure} disabled={!p.ready} onChange={(e) => setSure(e.target.checked)} />
              </>
            ) : null}
          </>
        ) : null}
        <ErrorNotice error={load.error} />
        {result ? <LoadOutcome result={result} /> : null}
        <div className="form__actions">
          <button type="button" className="btn btn--ghost" onClick={onClose}>
            {result ? 'Close' : 'Cancel'}
          </button>
          {!result ? (
            <button type="submit" className="btn btn--primary" disabled={!canSend}>
              {load.isPending ? 'Loading…' : 'Load into the machine'}
            </button>
          ) : null}
        </div>
      </form>
    </Dialog>
  );
}

export function LoadOutcome({ result }: { result: LoadResult }) {
  const { me } = useShell();
  // Batch records are for supervisors and administrators: others get the number alone.
  const records = roleRank(me.user.role) >= 2;
  return (
    <>
      {result.ok ? (
        <Notice kind="info" reveal>
          Loaded in {result.latencyMs} ms; every value read back as written.
          {result.batchRecord ? (
            <>
              {' '}
              {records ? <Link to={`/recipes/batch-records?id=${result.batchRecord}`}>Batch record {result.batchRecord}</Link> : <>Batch record {result.batchRecord}.</>}
            </>
          ) : null}
        </Notice>
      ) : (
        <Notice kind="error" reveal>
          {result.message ?? 'The load was refused.'}
        </Notice>
      )}
      {result.notice ? <Notice kind="warning">{result.notice}</Notice> : null}
      {result.items.length > 0 ? (
        <ListTable
          label="Load result"
          rows={result.items}
          rowKey={(i) => i.key}
          rowClass={(i) => (i.code ? 'row--bad' : undefined)}
          columns={writtenColumns<LoadItem>()}
        />
      ) : null}
    </>
  );
}

// The versions, newest first; a version's number shows it.
function versionColumns(shown: number | undefined, pick: (version: number) => void): Column<RecipeVersion>[] {
  return [
    {
      header: 'Version',
      num: true,
      cell: (v) => (
        <button type="button" className="btn btn--small btn--ghost" aria-pressed={shown === v.version} onClick={() => pick(v.version)}>
          {v.version}
        </button>
      ),
    },
    {
      header: 'By',
      className: 'small',
      cell: (v) => (
        <>
          {v.createdBy} · {formatInstant(v.createdAt)}
          <div className="muted">
            {v.action}
            {v.reason ? `: ${v.reason}` : ''}
          </div>
        </>
      ),
    },
    {
      header: 'State',
      className: 'small',
      cell: (v) => (
        <>
          {STATUS_TEXT[v.status] ?? v.status}
          {v.reviewedBy ? <div className="muted">by {v.reviewedBy}</div> : null}
        </>
      ),
    },
  ];
}

export function VersionsDialog({
  tpl,
  recipe,
  editor,
  onClose,
  onChanged,
}: {
  tpl: RecipeTemplate;
  recipe: Recipe;
  editor: boolean;
  onClose: () => void;
  onChanged: () => void;
}) {
  const { api } = useShell();
  const list = useQuery({ queryKey: ['recipe-versions', recipe.id], queryFn: () => recipesApi.versions(api, recipe.id) });
  const [picked, setPicked] = useState<number | null>(null);
  const [note, setNote] = useState('');
  const versions = list.data ?? [];
  const newest = versions.reduce<RecipeVersion | null>((a, v) => (!a || v.version > a.version ? v : a), null);
  const shown = versions.find((v) => v.version === picked) ?? newest;
  const before = shown ? versions.filter((v) => v.version < shown.version).reduce<RecipeVersion | null>((a, v) => (!a || v.version > a.version ? v : a), null) : null;
  const [done, setDone] = useState<string | null>(null);
  const review = useMutation({
    mutationFn: ({ v, decision }: { v: RecipeVersion; decision: 'approve' | 'reject' }) => recipesApi.review(api, recipe.id, v.version, decision, note),
    onSuccess: (_r, { v, decision }) => {
      setDone(`Version ${v.version} ${decision === 'approve' ? 'approved' : 'rejected'}.`);
      setNote('');
      void list.refetch();
      onChanged();
    },
  });
  const restore = useMutation({
    mutationFn: (v: RecipeVersion) => recipesApi.restore(api, recipe.id, v.version, { reason: note, updatedAt: recipe.updatedAt }),
    onSuccess: (_r, v) => {
      setDone(`Version ${v.version} restored as a new version.`);
      void list.refetch();
      onChanged();
    },
  });
  return (
    <Dialog title={`Versions of ${recipe.name}`} onClose={onClose} full>
      {list.isPending ? <Spinner label="Loading…" /> : null}
      <ErrorNotice error={list.error} />
      <div className="row" style={{ alignItems: 'stretch' }}>
        <div className="table-wrap" style={{ flex: '0 0 360px', maxHeight: 380 }}>
          <ListTable
            rows={[...versions].sort((a, b) => b.version - a.version)}
            rowKey={(v) => v.version}
            rowClass={(v) => (shown?.version === v.version ? 'row--on' : undefined)}
            columns={versionColumns(shown?.version, setPicked)}
            wrap={false}
          />
        </div>
        {shown ? (
          <div style={{ flex: '1 1 300px' }}>
            <ListTable
              rows={diffValues(tpl, before?.values ?? {}, shown.values)}
              rowKey={(d) => d.key}
              rowClass={(d) => (d.changed ? 'row--changed' : 'row--inactive')}
              columns={[
                { header: 'Field', cell: (d) => d.label },
                { header: before ? `Version ${before.version}` : 'Before', num: true, cell: (d) => d.before || '—' },
                { header: `Version ${shown.version}`, num: true, cell: (d) => (d.changed ? <strong>{d.after || '—'}</strong> : d.after || '—') },
              ]}
              label={`Version ${shown.version} against the one before`}
              wrap={false}
            />
            {shown.reviewNote ? <p className="small muted">Review note: {shown.reviewNote}</p> : null}
          </div>
        ) : null}
      </div>
      {done ? <Notice kind="info">{done}</Notice> : null}
      <ErrorNotice error={review.error ?? restore.error} />
      {editor && shown ? (
        <>
          <Field label="Note or reason" value={note} onChange={(e) => setNote(e.target.value)} hint="A rejection needs a note; a restore keeps it as its reason" />
          <div className="form__actions">
            {shown.status === 'pending' ? (
              <>
                <button type="button" className="btn" disabled={review.isPending} onClick={() => review.mutate({ v: shown, decision: 'reject' })}>
                  Reject version {shown.version}
                </button>
                <button type="button" className="btn btn--primary" disabled={review.isPending} onClick={() => review.mutate({ v: shown, decision: 'approve' })}>
                  Approve version {shown.version}
                </button>
              </>
            ) : null}
            {newest && shown.version !== newest.version ? (
              <button type="button" className="btn" disabled={restore.isPending} onClick={() => restore.mutate(shown)}>
                Restore version {shown.version}
              </button>
            ) : null}
          </div>
        </>
      ) : null}
      <CloseRow onClose={onClose} kind="ghost" />
    </Dialog>
  );
}
