// Report definitions: the list, the editor (tags and what to show of each, period and rows,
// schedule or tag trigger, recipients, approval), a preview of the definition as typed,
// making a report now, its runs with their files, and signing a run.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { Link, useNavigate, useParams } from 'react-router';
import { ApiError, fieldErrors } from '../api/client';
import { saveBlob } from '../machines/files';
import { formatInstant } from '../alarms/AlarmList';
import { useShell } from '../shell/context';
import { Dialog } from '../ui/dialog';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SelectField, Spinner, TextAreaField } from '../ui/controls';
import { rowKey, sentIndex } from '../ui/rowkey';
import { ResetRunsDialog } from './ResetRuns';
import { reportsApi, type Report, type ReportResult, type Run, type TagItem } from './api';
import { columnDecimals, FNS, MEANINGS, newReport, nextMeaning, PERIODS, reportErrors, ROWS_PER, splitAddresses, STATUS_TEXT, TRIGGER_WHEN } from './rules';
import { PREVIEW_DAYS, RangeFields, rangeKinds, rangeQuery, RUN_DAYS, useRange, type RangeQuery } from './range';
import { formInput, TypedInputs, typedForm, type FormInput } from './typed';
import './reports.css';

const periodLabel = (p: string) => PERIODS.find(([k]) => k === p)?.[1] ?? p;

export function Reports() {
  const { api } = useShell();
  const list = useQuery({ queryKey: ['reports'], queryFn: () => reportsApi.list(api) });
  const [resetting, setResetting] = useState(false);
  return (
    <div className="page">
      <PageHead title="Reports" meta="Reports over logged tags, made on a schedule, on a tag or by hand">
        <button type="button" className="btn" onClick={() => setResetting(true)}>
          Delete made reports…
        </button>
        <Link className="btn btn--primary" to="/admin/reports/new">
          New report
        </Link>
      </PageHead>
      {resetting ? <ResetRunsDialog reports={list.data ?? []} onClose={() => setResetting(false)} /> : null}
      <ErrorNotice error={list.error} prefix="The reports could not be read." />
      {list.isPending ? <Spinner label="Reading the reports…" /> : null}
      {list.data && list.data.length === 0 ? (
        <div className="empty">
          <h3>No reports yet</h3>
          <p>A report sums up logged tags per hour, shift or day over a shift, day, week or month, as a PDF and a spreadsheet.</p>
        </div>
      ) : null}
      {list.data && list.data.length > 0 ? (
        <div className="table-wrap">
          <table className="grid">
            <thead>
              <tr>
                <th>Name</th>
                <th>Covers</th>
                <th>Made</th>
                <th>Tags</th>
                <th>Signing</th>
              </tr>
            </thead>
            <tbody>
              {list.data.map((r) => (
                <tr key={r.id}>
                  <td>
                    <Link to={`/admin/reports/${r.id}`}>{r.name}</Link>
                  </td>
                  <td>
                    {periodLabel(r.period)}, rows per {r.rowsPer}
                  </td>
                  <td>{r.trigger ? 'On a tag' : r.schedule ? (r.enabled ? 'On schedule' : 'Schedule paused') : 'By hand'}</td>
                  <td>{r.columns.length}</td>
                  <td>{r.requiresApproval ? 'Review and approval' : '—'}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : null}
    </div>
  );
}

export function ReportEdit() {
  const { id } = useParams();
  const { api } = useShell();
  const reportId = id === 'new' || !id ? 0 : Number(id);
  const list = useQuery({ queryKey: ['reports'], queryFn: () => reportsApi.list(api), enabled: reportId > 0 });
  const found = list.data?.find((r) => r.id === reportId);
  if (reportId > 0 && list.isPending) return <Spinner label="Reading the report…" />;
  if (reportId > 0 && !found)
    return (
      <div className="page">
        <ErrorNotice error={list.error} />
        <p>This report does not exist (any more). <Link to="/admin/reports">All reports</Link></p>
      </div>
    );
  return <ReportEditor key={reportId} initial={found ?? newReport()} />;
}

function ReportEditor({ initial }: { initial: Report }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const [r, setR] = useState<Report>(initial);
  const [emailText, setEmailText] = useState(initial.email.join('\n'));
  const [local, setLocal] = useState<Record<string, string>>({});
  // The columns of the last save or preview: a refusal names a column by its place in them.
  const [sent, setSent] = useState<Report['columns']>([]);
  const tags = useQuery({ queryKey: ['tags'], queryFn: () => reportsApi.tags(api), staleTime: 60_000 });
  const body = (): Report => ({ ...r, email: splitAddresses(emailText) });
  const save = useMutation({
    mutationFn: (b: Report) => (b.id ? reportsApi.update(api, b) : reportsApi.create(api, b)),
    onSuccess: (saved) => {
      void qc.invalidateQueries({ queryKey: ['reports'] });
      setR(saved);
      if (!initial.id) navigate(`/admin/reports/${saved.id}`, { replace: true });
    },
  });
  const [range, setRange] = useRange();
  const [rangeError, setRangeError] = useState<{ from?: string; to?: string }>({});
  const preview = useMutation({ mutationFn: ({ b, q }: { b: Report; q: RangeQuery }) => reportsApi.previewUnsaved(api, b, q) });
  const previewPdf = useMutation({
    mutationFn: ({ b, q }: { b: Report; q: RangeQuery }) => reportsApi.previewFile(api, b, 'pdf', q),
    onSuccess: (f) => saveBlob(f.blob, f.filename),
  });
  const check = (): Report | null => {
    const b = body();
    const e = reportErrors(b);
    setLocal(e);
    setSent(b.columns);
    return Object.keys(e).length ? null : b;
  };
  // The definition and the period of a preview, or null when either needs mending.
  const previewOf = (): { b: Report; q: RangeQuery } | null => {
    const b = check();
    const q = rangeQuery(range, PREVIEW_DAYS);
    setRangeError('error' in q ? { [q.field]: q.error } : {});
    return b && 'query' in q ? { b, q: q.query } : null;
  };
  const fe = { ...local, ...fieldErrors(save.error), ...fieldErrors(preview.error) };
  const shownErrors = new Set(['name', 'period', 'rowsPer', 'columns', 'email', 'trigger', 'trigger.tagId', 'trigger.when', 'trigger.maxHours', 'from', 'to']);
  const other = Object.entries(fe).filter(([k]) => !shownErrors.has(k) && !k.startsWith('columns['));
  const general = [save.error, preview.error, previewPdf.error].find((e) => e && !Object.keys(fieldErrors(e)).length) as ApiError | undefined;
  const colErr = (c: Report['columns'][number], k: string) => {
    const at = sentIndex(sent, c);
    return at < 0 ? undefined : fe[`columns[${at}].${k}`];
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const b = check();
    if (b) save.mutate(b);
  };
  const setCol = (i: number, patch: Partial<Report['columns'][number]>) => setR((x) => ({ ...x, columns: x.columns.map((c, j) => (j === i ? { ...c, ...patch } : c)) }));
  // A new tag or figure brings the decimals that suit it, unless they were changed by hand.
  const tagOf = (id: number) => (tags.data ?? []).find((t: TagItem) => t.id === id);
  const setFigure = (i: number, patch: { tagId?: number; fn?: string }) => {
    const c = r.columns[i];
    const next = { ...c, ...patch };
    const suited = columnDecimals(c.fn, tagOf(c.tagId)) === c.decimals;
    setCol(i, suited ? { ...patch, decimals: columnDecimals(next.fn, tagOf(next.tagId)) } : patch);
  };
  const tagOptions = [['0', 'Choose a tag'] as const, ...(tags.data ?? []).map((t: TagItem) => [String(t.id), t.fullName || t.name] as const)];
  return (
    <div className="page">
      <PageHead title={initial.id ? r.name || 'Report' : 'New report'} meta={<Link to="/admin/reports">All reports</Link>} />
      <form className="card" onSubmit={submit} noValidate aria-label="Report definition">
        {general ? <Notice kind="error">{general.message}</Notice> : null}
        {other.map(([k, v]) => (
          <Notice key={k} kind="error">
            {v}
          </Notice>
        ))}
        <div className="row">
          <Field label="Name" value={r.name} onChange={(e) => setR({ ...r, name: e.target.value })} error={fe.name} hint="Up to 60 letters, digits, spaces, dots, dashes or underscores" />
          <SelectField label="The report covers" value={r.period} options={PERIODS} onChange={(e) => setR({ ...r, period: e.target.value })} error={fe.period} />
          <SelectField label="One row per" value={r.rowsPer} options={ROWS_PER} onChange={(e) => setR({ ...r, rowsPer: e.target.value })} error={fe.rowsPer} />
        </div>
        <fieldset className="fieldset">
          <legend>Tags</legend>
          {fe.columns ? <div className="field__error">{fe.columns}</div> : null}
          {r.columns.length ? (
            <table className="grid report-cols">
              <thead>
                <tr>
                  <th>Tag</th>
                  <th>Show</th>
                  <th>Column heading</th>
                  <th>Decimals</th>
                  <th>
                    <span className="sr-only">Remove</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {r.columns.map((c, i) => (
                  <tr key={rowKey(c)}>
                    <td>
                      <SelectField label={`Tag of column ${i + 1}`} value={String(c.tagId)} options={tagOptions} onChange={(e) => setFigure(i, { tagId: Number(e.target.value) })} error={colErr(c, 'tagId')} />
                    </td>
                    <td>
                      <SelectField label={`Figure of column ${i + 1}`} value={c.fn} options={FNS} onChange={(e) => setFigure(i, { fn: e.target.value })} error={colErr(c, 'fn')} />
                    </td>
                    <td>
                      <Field label={`Heading of column ${i + 1}`} value={c.label} placeholder="The tag and its figure" onChange={(e) => setCol(i, { label: e.target.value })} error={colErr(c, 'label')} />
                    </td>
                    <td>
                      <Field label={`Decimals of column ${i + 1}`} inputMode="numeric" value={String(c.decimals)} onChange={(e) => setCol(i, { decimals: Number(e.target.value) })} />
                    </td>
                    <td className="col-actions">
                      <button type="button" className="btn btn--small btn--ghost" onClick={() => setR((x) => ({ ...x, columns: x.columns.filter((_, j) => j !== i) }))}>
                        Remove
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : (
            <p className="muted">No tags yet.</p>
          )}
          <button type="button" className="btn btn--small" disabled={r.columns.length >= 20} onClick={() => setR((x) => ({ ...x, columns: [...x.columns, { tagId: 0, fn: 'avg', label: '', decimals: 1 }] }))}>
            Add a tag
          </button>
          <ErrorNotice error={tags.error} prefix="The tags could not be read." />
        </fieldset>
        <fieldset className="fieldset">
          <legend>When it is made</legend>
          <CheckField label="On its schedule, at the end of each period" checked={r.schedule} onChange={(e) => setR({ ...r, schedule: e.target.checked })} />
          {r.schedule ? <CheckField label="Schedule running" checked={r.enabled} onChange={(e) => setR({ ...r, enabled: e.target.checked })} /> : null}
          <CheckField
            label="When a tag says so"
            checked={!!r.trigger}
            onChange={(e) => setR({ ...r, trigger: e.target.checked ? { tagId: 0, when: 'rising' } : undefined })}
            error={fe.trigger}
          />
          {r.trigger ? (
            <div className="row">
              <SelectField label="Trigger tag" value={String(r.trigger.tagId)} options={tagOptions} onChange={(e) => setR({ ...r, trigger: { ...r.trigger!, tagId: Number(e.target.value) } })} error={fe['trigger.tagId']} />
              <SelectField label="Start" value={r.trigger.when} options={TRIGGER_WHEN} onChange={(e) => setR({ ...r, trigger: { ...r.trigger!, when: e.target.value } })} error={fe['trigger.when']} />
              <Field
                label="Longest run (hours)"
                inputMode="numeric"
                value={String(r.trigger.maxHours ?? 0)}
                hint="0 for no limit"
                onChange={(e) => setR({ ...r, trigger: { ...r.trigger!, maxHours: Number(e.target.value) || 0 } })}
                error={fe['trigger.maxHours']}
              />
            </div>
          ) : null}
          <TextAreaField label="Send to (one address per line)" rows={2} value={emailText} onChange={(e) => setEmailText(e.target.value)} error={fe.email} />
          <CheckField
            label="Needs review and approval (electronic signatures)"
            checked={!!r.requiresApproval}
            onChange={(e) => setR({ ...r, requiresApproval: e.target.checked })}
          />
        </fieldset>
        <RangeFields label="Preview covers" period={r.period} value={range} onChange={setRange} errors={{ from: rangeError.from ?? fe.from, to: rangeError.to ?? fe.to }} />
        <div className="form__actions">
          <button
            type="button"
            className="btn"
            disabled={preview.isPending}
            onClick={() => {
              const x = previewOf();
              if (x) preview.mutate(x);
            }}
          >
            {preview.isPending ? 'Building…' : 'Preview'}
          </button>
          <button
            type="button"
            className="btn"
            disabled={previewPdf.isPending}
            onClick={() => {
              const x = previewOf();
              if (x) previewPdf.mutate(x);
            }}
          >
            Preview as PDF
          </button>
          <button type="submit" className="btn btn--primary" disabled={save.isPending}>
            {initial.id || r.id ? 'Save' : 'Create report'}
          </button>
        </div>
        {save.isSuccess ? <Notice kind="info">Saved.</Notice> : null}
      </form>
      {preview.data ? <ResultTable result={preview.data} /> : null}
      {r.id ? <RunsPanel report={r} /> : null}
    </div>
  );
}

function fmtNumber(v: number | null, decimals: number): string {
  return v === null ? '' : v.toLocaleString(undefined, { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
}

export const NO_DATA = 'No data for this period.';

// Whether the main table holds any figure at all.
export function hasData(r: ReportResult): boolean {
  return r.rows.some((row) => row.some((v) => v !== null)) || r.total.some((v) => v !== null);
}

// The preview's heading: the report's title without the period the server's default title
// ends in ("Daily — 2026-12-29 06:00 to …"), since the range follows it once, in one form.
export function previewTitle(result: Pick<ReportResult, 'title' | 'report'>): string {
  const t = result.title || result.report;
  return result.report && t.startsWith(`${result.report} \u2014 `) ? result.report : t;
}

export function ResultTable({ result }: { result: ReportResult }) {
  // The first rows, wholly before logging began, read as one line that says so.
  const skip = result.loggingBegan ? Math.min(result.notLoggedRows ?? 0, result.rows.length) : 0;
  return (
    <section className="card" aria-label="Preview">
      <h3 className="card__title">
        Preview: {previewTitle(result)} <span className="muted small">{formatInstant(result.from)} – {formatInstant(result.to)}</span>
      </h3>
      {result.missing?.length ? <Notice kind="warning">No history for: {result.missing.join(', ')}</Notice> : null}
      {result.header.length > 1 && !hasData(result) ? <p className="muted">{NO_DATA}</p> : null}
      {result.header.length > 1 && hasData(result) ? (
        <div className="table-wrap report-result">
          <table className="grid">
            <thead>
              <tr>
                {result.header.map((h, i) => (
                  <th key={i} className={i ? 'num' : undefined}>
                    {h}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {skip > 0 ? (
                <tr className="report-notlogged">
                  <td>{skip > 1 ? `${result.labels[0]} to ${result.labels[skip - 1]}` : result.labels[0]}</td>
                  <td colSpan={result.header.length - 1} className="muted">
                    Not logged yet: logging began {formatInstant(result.loggingBegan ?? '')}
                  </td>
                </tr>
              ) : null}
              {result.rows.map((row, i) => i < skip ? null : (
                <tr key={i}>
                  <td>{result.labels[i]}</td>
                  {row.map((v, j) => (
                    <td key={j} className="num mono">
                      {fmtNumber(v, result.decimals[j] ?? 1)}
                    </td>
                  ))}
                </tr>
              ))}
              {result.total.length ? (
                <tr className="report-total">
                  <td>Total</td>
                  {result.total.map((v, j) => (
                    <td key={j} className="num mono">
                      {fmtNumber(v, result.decimals[j] ?? 1)}
                    </td>
                  ))}
                </tr>
              ) : null}
            </tbody>
          </table>
        </div>
      ) : null}
      {(result.tables ?? []).map((t, i) => (
        <div key={i} className="table-wrap">
          <h4>{t.title}</h4>
          {t.rows.length === 0 ? (
            <p className="muted">{t.empty || NO_DATA}</p>
          ) : (
            <table className="grid">
              <thead>
                <tr>
                  {t.header.map((h, j) => (
                    <th key={j}>{h}</th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {t.rows.map((row, j) => (
                  <tr key={j}>
                    {row.map((c, k) => (
                      <td key={k}>{c}</td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      ))}
    </section>
  );
}

function RunsPanel({ report }: { report: Report }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const runs = useQuery({ queryKey: ['report-runs', report.id], queryFn: () => reportsApi.runs(api, report.id) });
  const [range, setRange] = useRange();
  const [rangeError, setRangeError] = useState<{ from?: string; to?: string }>({});
  const typed = typedForm(report.form);
  const [inputs, setInputs] = useState<FormInput>({});
  const run = useMutation({
    mutationFn: (q: RangeQuery) => reportsApi.run(api, report.id, q, typed ? (formInput(inputs) as Record<string, unknown> | undefined) : undefined),
    onSettled: () => void qc.invalidateQueries({ queryKey: ['report-runs', report.id] }),
  });
  const runFe = fieldErrors(run.error);
  const makeNow = (choice = range) => {
    const q = rangeQuery(choice, RUN_DAYS);
    setRangeError('error' in q ? { [q.field]: q.error } : {});
    if ('query' in q) run.mutate(q.query);
  };
  const download = useMutation({
    mutationFn: ({ run, format }: { run: Run; format: 'pdf' | 'xlsx' | 'csv' }) => reportsApi.file(api, run.id, format),
    onSuccess: (f) => saveBlob(f.blob, f.filename),
  });
  const [signing, setSigning] = useState<Run | null>(null);
  return (
    <section className="card" aria-label="Runs">
      <h3 className="card__title">Made reports</h3>
      <RangeFields label="Make it for" period={report.period} value={range} onChange={setRange} errors={{ from: rangeError.from ?? runFe.from, to: rangeError.to ?? runFe.to }} />
      {typed ? <TypedInputs form={typed} value={inputs} onChange={setInputs} error={Object.entries(runFe).find(([k]) => k.startsWith('inputs'))?.[1]} /> : null}
      <div className="row">
        <button type="button" className="btn btn--primary" disabled={run.isPending} onClick={() => makeNow()}>
          {run.isPending ? 'Making the report…' : 'Make it now'}
        </button>
        {/* On the first day the last whole period is before any logging: the running one is a press away. */}
        {range.kind === 'last' ? (
          <button type="button" className="btn" disabled={run.isPending} onClick={() => makeNow({ ...range, kind: 'current' })}>
            Make {rangeKinds(report.period).find(([k]) => k === 'current')![1].toLowerCase()}
          </button>
        ) : null}
      </div>
      <ErrorNotice error={run.error && !Object.keys(runFe).length ? run.error : null} />
      {run.data?.error ? <Notice kind="error">The report was made with a problem: {run.data.error}</Notice> : null}
      <ErrorNotice error={download.error} />
      <ErrorNotice error={runs.error} prefix="The runs could not be read." />
      {runs.data && runs.data.length === 0 ? <p className="muted">None made yet.</p> : null}
      {runs.data && runs.data.length > 0 ? (
        <div className="table-wrap">
          <table className="grid">
            <thead>
              <tr>
                <th>Period</th>
                <th>Made</th>
                <th>State</th>
                <th>Signatures</th>
                <th>Files</th>
              </tr>
            </thead>
            <tbody>
              {runs.data.map((x) => (
                <tr key={x.id} data-run-id={x.id}>
                  <td className="small">
                    {formatInstant(x.periodStart)} – {formatInstant(x.periodEnd)}
                  </td>
                  <td className="small">{formatInstant(x.createdAt)}</td>
                  <td>
                    <span className={x.status === 'approved' || x.status === 'done' ? 'pill pill--ok' : 'pill'}>{STATUS_TEXT[x.status ?? 'done'] ?? x.status}</span>
                    {x.error ? <div className="small bad">{x.error}</div> : null}
                  </td>
                  <td className="small">
                    {(x.signatures ?? []).map((s) => (
                      <div key={s.id}>
                        {s.meaning} by {s.username}, {formatInstant(s.signedAt)}
                        {s.reason ? ` (“${s.reason}”)` : ''} {s.valid ? '' : <strong className="bad">the file changed since</strong>}
                      </div>
                    ))}
                  </td>
                  <td className="col-actions">
                    {x.file ? (
                      <>
                        {(['pdf', 'xlsx', 'csv'] as const).map((f) => (
                          <button key={f} type="button" className="btn btn--small btn--ghost" disabled={download.isPending} onClick={() => download.mutate({ run: x, format: f })}>
                            {f.toUpperCase()}
                          </button>
                        ))}
                        <button type="button" className="btn btn--small" onClick={() => setSigning(x)}>
                          Sign
                        </button>
                      </>
                    ) : (
                      <span className="muted small">No file</span>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : null}
      {signing ? <SignDialog run={signing} report={report} onClose={() => setSigning(null)} /> : null}
    </section>
  );
}

function SignDialog({ run, report, onClose }: { run: Run; report: Report; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [meaning, setMeaning] = useState<string>(report.requiresApproval ? nextMeaning(run.status) : 'Prepared');
  const [reason, setReason] = useState('');
  const [password, setPassword] = useState('');
  const sign = useMutation({
    mutationFn: () => reportsApi.sign(api, run.id, { password, meaning, reason: reason.trim() }),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['report-runs', report.id] });
      onClose();
    },
  });
  const fe = fieldErrors(sign.error);
  const general = sign.error && !Object.keys(fe).length ? (sign.error as Error).message : null;
  return (
    <Dialog title={`Sign “${report.name}”`} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          sign.mutate();
        }}
        noValidate
      >
        <p className="muted">
          {formatInstant(run.periodStart)} – {formatInstant(run.periodEnd)}. Your signature records your name, what it means, the time and the file as it is now.
        </p>
        {general ? <Notice kind="error">{general}</Notice> : null}
        <SelectField label="The signature means" value={meaning} options={MEANINGS.map((m) => [m, m] as const)} onChange={(e) => setMeaning(e.target.value)} error={fe.meaning} />
        <Field label="Reason (optional)" value={reason} onChange={(e) => setReason(e.target.value)} error={fe.reason} />
        <Field label="Your password" type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} error={fe.password} autoFocus />
        <div className="form__actions">
          <button type="button" className="btn btn--ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary" disabled={sign.isPending}>
            Sign
          </button>
        </div>
      </form>
    </Dialog>
  );
}
