// Report dashboards: the library of folders and favourites, the viewer (a time range, the
// widgets on their grid: logged rows read page by page, figures, charts and XY graphs;
// the PDF shown, downloaded or e-mailed) and, for administrators, the designer.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useMemo, useState } from 'react';
import { Link, useNavigate, useParams } from 'react-router';
import { fieldErrors, queryString } from '../api/client';
import type { Cell } from '../api/rows';
import { saveBlob } from '../machines/files';
import { formatInstant } from '../alarms/AlarmList';
import { isAdmin, roleRank, useShell } from '../shell/context';
import { Dialog } from '../ui/dialog';
import { DateTimeField, ErrorNotice, Field, Notice, PageHead, SaveButton, SelectField, Spinner, TextAreaField } from '../ui/controls';
import { dashboardsApi, type DashDocument, type Dashboard, type DashboardSummary, type Folder, type Widget } from './api';
import { shareText } from './DesignShare';
import { FORM_KINDS, FormWidget } from './FormWidgets';
import { SCREEN_KINDS, ScreenWidget } from './ScreenWidgets';
import { rowLimitOf, rowNumber } from './staticView';
import { ceilMinute, filterConds, filtersOf, FILTER_OP_TEXT, instant, localText, presetRange, splitAddresses, WIDGET_KINDS, type DashFilter, type FilterChoice } from './rules';
import './reports.css';

export function DashboardLibrary({ onOpen }: { onOpen?: (id: number) => void }) {
  const { api, me } = useShell();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const lib = useQuery({ queryKey: ['dashboards'], queryFn: () => dashboardsApi.library(api) });
  const [folder, setFolder] = useState<number | 'fav' | 'all' | null>('all');
  const [creating, setCreating] = useState<'dashboard' | 'folder' | null>(null);
  const fav = useMutation({
    mutationFn: (d: DashboardSummary) => dashboardsApi.favourite(api, d.id, !d.favourite),
    onSettled: () => void qc.invalidateQueries({ queryKey: ['dashboards'] }),
  });
  const admin = isAdmin(me);
  const folders = lib.data?.folders ?? [];
  const all = lib.data?.dashboards ?? [];
  const shown = folder === 'all' ? all : folder === 'fav' ? all.filter((d) => d.favourite) : all.filter((d) => (d.folderId ?? null) === folder);
  const folderName = (id: number | null) => folders.find((f) => f.id === id)?.name;
  const open = (id: number) => (onOpen ? onOpen(id) : navigate(`/reports/dashboards/${id}`));
  const children = (parent: number | null, depth: number): React.ReactNode =>
    folders
      .filter((f) => (f.parentId ?? null) === parent)
      .map((f) => (
        <div key={f.id}>
          <button type="button" className={folder === f.id ? 'lib__folder lib__folder--on' : 'lib__folder'} style={{ paddingLeft: 10 + depth * 14 }} onClick={() => setFolder(f.id)}>
            ▸ {f.name} <span className="muted small">{all.filter((d) => d.folderId === f.id).length}</span>
          </button>
          {children(f.id, depth + 1)}
        </div>
      ));
  return (
    <div className="lib">
      <nav className="lib__folders" aria-label="Folders">
        <button type="button" className={folder === 'fav' ? 'lib__folder lib__folder--on' : 'lib__folder'} onClick={() => setFolder('fav')}>
          ★ Favourites <span className="muted small">{all.filter((d) => d.favourite).length}</span>
        </button>
        <button type="button" className={folder === 'all' ? 'lib__folder lib__folder--on' : 'lib__folder'} onClick={() => setFolder('all')}>
          All dashboards <span className="muted small">{all.length}</span>
        </button>
        <button type="button" className={folder === null ? 'lib__folder lib__folder--on' : 'lib__folder'} onClick={() => setFolder(null)}>
          Not in a folder <span className="muted small">{all.filter((d) => d.folderId == null).length}</span>
        </button>
        {children(null, 0)}
        {admin ? (
          <button type="button" className="btn btn--small btn--ghost" onClick={() => setCreating('folder')}>
            New folder
          </button>
        ) : null}
      </nav>
      <div className="lib__list">
        <ErrorNotice error={lib.error} prefix="The library could not be read." />
        {lib.isPending ? <Spinner label="Reading the library…" /> : null}
        {admin ? (
          <div className="row">
            <button type="button" className="btn btn--primary" onClick={() => setCreating('dashboard')}>
              New dashboard
            </button>
          </div>
        ) : null}
        {lib.data && shown.length === 0 ? <p className="muted">{folder === 'fav' ? 'No favourites yet: mark a dashboard with its star.' : 'No dashboards here.'}</p> : null}
        <ul className="lib__items">
          {shown.map((d) => (
            <li key={d.id}>
              <button type="button" className="lib__star" aria-pressed={d.favourite} aria-label={d.favourite ? `Remove ${d.name} from favourites` : `Add ${d.name} to favourites`} onClick={() => fav.mutate(d)}>
                {d.favourite ? '★' : '☆'}
              </button>
              <button type="button" className="lib__name" onClick={() => open(d.id)}>
                {d.name}
              </button>
              <span className="muted small">
                {folder === 'all' && d.folderId != null ? `${folderName(d.folderId) ?? ''} · ` : ''}version {d.version} · {formatInstant(d.updatedAt)} by {d.updatedBy}
              </span>
              {roleRank(me.user.role) >= 2 ? <span className="muted small lib__share">{shareText(d.share)}</span> : null}
              {admin && !onOpen ? (
                <Link className="btn btn--small btn--ghost" to={`/admin/dashboards/${d.id}`}>
                  Design
                </Link>
              ) : null}
            </li>
          ))}
        </ul>
      </div>
      {creating ? <CreateDialog kind={creating} folders={folders} folder={typeof folder === 'number' ? folder : null} onClose={() => setCreating(null)} /> : null}
    </div>
  );
}

function CreateDialog({ kind, folders, folder, onClose }: { kind: 'dashboard' | 'folder'; folders: Folder[]; folder: number | null; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const [name, setName] = useState('');
  const [parent, setParent] = useState(folder === null ? '' : String(folder));
  const make = useMutation({
    mutationFn: async () => {
      const parentId = parent === '' ? null : Number(parent);
      if (kind === 'folder') return dashboardsApi.saveFolder(api, { parentId, name });
      return dashboardsApi.create(api, { folderId: parentId, name, definition: { tabs: [{ id: 't1', name: 'Overview', widgets: [] }] } });
    },
    onSuccess: (x) => {
      void qc.invalidateQueries({ queryKey: ['dashboards'] });
      onClose();
      if (kind === 'dashboard') navigate(`/admin/dashboards/${(x as Dashboard).id}`);
    },
  });
  const fe = fieldErrors(make.error);
  return (
    <Dialog title={kind === 'folder' ? 'New folder' : 'New dashboard'} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          make.mutate();
        }}
        noValidate
      >
        {make.error && !Object.keys(fe).length ? <Notice kind="error">{(make.error as Error).message}</Notice> : null}
        <Field label="Name" value={name} onChange={(e) => setName(e.target.value)} error={fe.name} autoFocus />
        <SelectField label="In folder" value={parent} options={[['', 'Top level'], ...folders.map((f) => [String(f.id), f.name] as const)]} onChange={(e) => setParent(e.target.value)} error={fe.parentId ?? fe.folderId} />
        <div className="form__actions">
          <button type="button" className="btn btn--ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary" disabled={make.isPending}>
            Create
          </button>
        </div>
      </form>
    </Dialog>
  );
}

export function DashboardsPage() {
  return (
    <div className="page">
      <PageHead title="Report dashboards" meta="Dashboards over logged data, for a time range, on screen and as a PDF" />
      <DashboardLibrary />
    </div>
  );
}

const PRESETS = [
  ['last24h', 'Last 24 hours'],
  ['today', 'Today'],
  ['yesterday', 'Yesterday'],
  ['last7d', 'Last 7 days'],
  ['last1h', 'Last hour'],
  ['custom', 'Choose…'],
] as const;

export function DashboardViewerPage() {
  const { id } = useParams();
  return (
    <div className="page">
      <DashboardViewer id={Number(id)} back={<Link to="/reports">All dashboards</Link>} />
    </div>
  );
}

export function DashboardViewer({ id, back }: { id: number; back?: React.ReactNode }) {
  const { api, me } = useShell();
  const dash = useQuery({ queryKey: ['dashboard', id], queryFn: () => dashboardsApi.get(api, id), enabled: id > 0 });
  const [preset, setPreset] = useState('last24h');
  const [range, setRange] = useState(() => {
    const r = presetRange('last24h', new Date());
    return { from: localText(r.from), to: localText(ceilMinute(r.to)) };
  });
  const [tab, setTab] = useState(0);
  const [pdfURL, setPdfURL] = useState<string | null>(null);
  const [mailing, setMailing] = useState(false);
  const [copies, setCopies] = useState(false);
  useEffect(() => () => {
    if (pdfURL) URL.revokeObjectURL(pdfURL);
  }, [pdfURL]);
  const choose = (p: string) => {
    setPreset(p);
    if (p !== 'custom') {
      const r = presetRange(p, new Date());
      setRange({ from: localText(r.from), to: localText(ceilMinute(r.to)) });
    }
  };
  const [choices, setChoices] = useState<Record<string, FilterChoice>>({});
  // What was typed into the form widgets, by widget id, as the PDF and saved copies take it.
  const [values, setValues] = useState<Record<string, unknown>>({});
  const filters = useMemo(() => (dash.data ? filtersOf(dash.data.definition) : []), [dash.data]);
  const where = (tableId: number) => {
    const c = filterConds(filters, choices, tableId);
    return c.length ? JSON.stringify(c) : undefined;
  };
  const copy = () => ({ title: '', from: instant(range.from), to: instant(range.to), values: Object.keys(values).length ? values : undefined, filters: Object.keys(choices).length ? choices : undefined });
  const pdf = useMutation({ mutationFn: () => dashboardsApi.pdf(api, id, copy()) });
  // The server's pages allow no frames of generated documents, so the PDF opens in a tab
  // of its own, opened at the click (a tab opened after the answer would be blocked).
  const show = () => {
    const tab = window.open('', '_blank');
    pdf.mutate(undefined, {
      onSuccess: (f) => {
        const url = URL.createObjectURL(f.blob);
        setPdfURL(url);
        if (tab) tab.location.href = url;
      },
      onError: () => tab?.close(),
    });
  };
  const download = () => pdf.mutate(undefined, { onSuccess: (f) => saveBlob(f.blob, f.filename) });
  const fe = fieldErrors(pdf.error);
  if (dash.isPending) return <Spinner label="Reading the dashboard…" />;
  if (!dash.data) return <ErrorNotice error={dash.error} prefix="The dashboard could not be opened." />;
  const d = dash.data;
  const tabs = d.definition.tabs ?? [];
  const current = tabs[Math.min(tab, tabs.length - 1)];
  return (
    <div className="viewer">
      <PageHead title={d.name} meta={back}>
        {isAdmin(me) ? (
          <Link className="btn btn--ghost" to={`/admin/dashboards/${d.id}`}>
            Design
          </Link>
        ) : null}
      </PageHead>
      <div className="filters viewer__range" role="group" aria-label="Period shown">
        <SelectField label="Time range" value={preset} options={PRESETS} onChange={(e) => choose(e.target.value)} />
        <DateTimeField label="From" value={range.from} onChange={(e) => (setPreset('custom'), setRange({ ...range, from: e.target.value }))} error={fe.from} />
        <DateTimeField label="To" value={range.to} onChange={(e) => (setPreset('custom'), setRange({ ...range, to: e.target.value }))} error={fe.to} />
        <button type="button" className="btn btn--primary" disabled={pdf.isPending} onClick={show}>
          {pdf.isPending ? 'Making the PDF…' : 'Show the PDF'}
        </button>
        <button type="button" className="btn" disabled={pdf.isPending} onClick={download}>
          Download PDF
        </button>
        <button type="button" className="btn btn--ghost" onClick={() => setCopies(true)}>
          Saved copies…
        </button>
        {roleRank(me.user.role) >= 2 ? (
          <button type="button" className="btn btn--ghost" onClick={() => setMailing(true)}>
            E-mail…
          </button>
        ) : null}
      </div>
      {filters.length ? <FilterBar dashboard={d.id} filters={filters} choices={choices} onChange={setChoices} /> : null}
      {pdf.error && !Object.keys(fe).length ? <Notice kind="error">{(pdf.error as Error).message}</Notice> : null}
      {pdfURL ? (
        <Notice kind="info">
          The PDF opened in a new tab.{' '}
          <a href={pdfURL} target="_blank" rel="noreferrer">
            Open it again
          </a>
        </Notice>
      ) : null}
      {tabs.length > 1 ? (
        <div className="tabs" role="tablist">
          {tabs.map((t, i) => (
            <button key={t.id} type="button" role="tab" aria-selected={i === tab} className={i === tab ? 'tab tab--on' : 'tab'} onClick={() => setTab(i)}>
              {t.name}
            </button>
          ))}
        </div>
      ) : null}
      {current ? (
        <WidgetGrid
          widgets={current.widgets}
          render={(w) => (
            <ViewWidget
              dashboard={d.id}
              w={w}
              from={instant(range.from)}
              to={instant(range.to)}
              refreshMs={(d.definition.refresh || 60) * 1000}
              where={where}
              choices={Object.keys(choices).length ? JSON.stringify(choices) : undefined}
              value={values[w.id]}
              onValue={(v) => setValues((x) => ({ ...x, [w.id]: v }))}
            />
          )}
        />
      ) : null}
      {copies ? (
        <CopiesDialog
          id={d.id}
          name={d.name}
          copy={copy()}
          onOpen={(doc) => {
            setPreset('custom');
            setRange({ from: localText(new Date(doc.from)), to: localText(new Date(doc.to)) });
            setValues(doc.values && typeof doc.values === 'object' ? doc.values : {});
            setCopies(false);
          }}
          onClose={() => setCopies(false)}
        />
      ) : null}
      {mailing ? <MailDialog id={d.id} name={d.name} copy={copy()} onClose={() => setMailing(false)} /> : null}
    </div>
  );
}

// A widget's title shows, as the PDF prints it, unless the widget hides it; a heading's
// title is its content.
const titled = (w: Widget) => !!w.title.trim() && w.kind !== 'heading' && w.props?.hideTitle !== true;

// Widgets placed on the 12-column grid as the designer placed them, one grid row 28 px.
export function WidgetGrid({ widgets, render, selected, onSelect }: { widgets: Widget[]; render: (w: Widget) => React.ReactNode; selected?: string; onSelect?: (id: string) => void }) {
  if (widgets.length === 0) return <p className="muted">No widgets on this tab yet.</p>;
  return (
    <div className="dgrid">
      {widgets.map((w) => (
        <section
          key={w.id}
          className={selected === w.id ? 'dgrid__cell dgrid__cell--on' : 'dgrid__cell'}
          style={{ gridColumn: `${w.x + 1} / span ${w.w}`, gridRow: `${w.y + 1} / span ${w.h}` }}
          aria-label={w.title || WIDGET_KINDS[w.kind]?.label || w.kind}
          onClick={onSelect ? () => onSelect(w.id) : undefined}
        >
          {titled(w) ? <h4 className="dgrid__title">{w.title}</h4> : null}
          {render(w)}
        </section>
      ))}
    </div>
  );
}

function ViewWidget({
  dashboard,
  w,
  from,
  to,
  refreshMs,
  where,
  choices,
  value,
  onValue,
}: {
  dashboard: number;
  w: Widget;
  from: string;
  to: string;
  refreshMs: number;
  where: (tableId: number) => string | undefined;
  choices?: string;
  value: unknown;
  onValue: (v: unknown) => void;
}) {
  const p = w.props ?? {};
  if (w.kind === 'rows') {
    const tableId = Number(p.tableId) || 0;
    return (
      <RowsWidget
        dashboard={dashboard}
        widgetId={w.id}
        props={p}
        tableId={tableId}
        columns={Array.isArray(p.columns) ? (p.columns as string[]) : []}
        limit={rowLimitOf(p)}
        decimals={typeof p.decimals === 'number' && Number.isInteger(p.decimals) ? p.decimals : undefined}
        from={from}
        to={to}
        refreshMs={refreshMs}
        where={where(tableId)}
      />
    );
  }
  if (w.kind === 'heading') return <h3 className="dgrid__heading">{typeof p.text === 'string' && p.text ? p.text : w.title}</h3>;
  if (w.kind === 'text') return <p className="dgrid__text">{String(p.text ?? '')}</p>;
  if (FORM_KINDS.has(w.kind)) return <FormWidget w={w} value={value} onChange={onValue} />;
  if (SCREEN_KINDS.has(w.kind)) return <ScreenWidget w={w} ctx={{ dashboard, from: new Date(from), to: new Date(to), refreshMs, where, choices }} />;
  return (
    <div className="dgrid__pdfonly">
      <span>{WIDGET_KINDS[w.kind]?.label ?? w.kind}</span>
      <small>Drawn in the PDF: show the PDF to see it for this time range.</small>
    </div>
  );
}

const PAGE = 50;

// The newest page follows the dashboard's refresh; older pages stay as read. Paging stops
// at the widget's most rows, as the PDF prints no more than those.
function RowsWidget({
  dashboard,
  widgetId,
  props,
  tableId,
  columns,
  limit,
  decimals,
  from,
  to,
  refreshMs,
  where,
}: {
  dashboard: number;
  widgetId: string;
  props: Record<string, unknown>;
  tableId: number;
  columns: string[];
  limit: number;
  decimals?: number;
  from: string;
  to: string;
  refreshMs: number;
  where?: string;
}) {
  const { api } = useShell();
  const [cursors, setCursors] = useState<(string | null)[]>([null]);
  useEffect(() => setCursors([null]), [from, to, tableId, where, limit]);
  const cursor = cursors[cursors.length - 1];
  const before = (cursors.length - 1) * PAGE;
  const size = Math.max(1, Math.min(PAGE, limit - before));
  const page = useQuery({
    queryKey: ['dash-rows', dashboard, tableId, from, to, cursor, where, size],
    queryFn: () => dashboardsApi.rows(api, dashboard, tableId, { from, to, limit: size, cursor, where }),
    enabled: tableId > 0 && from !== '' && to !== '',
    refetchInterval: cursor === null ? refreshMs : false,
  });
  // The columns' headings as the PDF prints them: the widget's labels, else the tags' names.
  const heads = useQuery({
    queryKey: ['dash-widget', dashboard, widgetId, 'headings', JSON.stringify(props)],
    queryFn: () => api.get<{ headings?: Record<string, string> }>(`/report-dashboards/${dashboard}/widgets/${encodeURIComponent(widgetId)}${queryString({ from, to })}`),
    enabled: tableId > 0 && from !== '' && to !== '',
    retry: false,
    staleTime: 60_000,
  });
  const heading = (n: string) => heads.data?.headings?.[n] ?? (n === 'ts' ? 'Time' : n);
  const shown = useMemo(() => {
    const cols = page.data?.columns ?? [];
    const idx = cols.map((c, i) => [c.name, i] as const).filter(([n]) => (columns.length ? columns.includes(n) : true));
    return idx;
  }, [page.data, columns]);
  if (tableId <= 0) return <p className="muted">No data table chosen.</p>;
  if (page.isPending) return <Spinner label="Reading rows…" />;
  if (page.error) return <ErrorNotice error={page.error} />;
  const rows = page.data?.rows ?? [];
  if (rows.length === 0 && cursors.length === 1) return <p className="muted">No rows for this time range and filter.</p>;
  return (
    <div className="dgrid__rows">
      <div className="table-wrap">
        <table className="grid grid--dense">
          <thead>
            <tr>
              {shown.map(([n]) => (
                <th key={n}>{heading(n)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => (
              <tr key={i}>
                {shown.map(([n, j]) => (
                  <td key={n} className={typeof r[j] === 'number' ? 'num mono' : undefined}>
                    {cellText(n, r[j], decimals)}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <div className="row dgrid__pager">
        <button type="button" className="btn btn--small btn--ghost" disabled={cursors.length === 1} onClick={() => setCursors((c) => c.slice(0, -1))}>
          Newer
        </button>
        <span className="muted small">
          Page {cursors.length}
          {before + rows.length >= limit && page.data?.nextCursor ? ` · the first ${limit} rows` : ''}
        </span>
        <button type="button" className="btn btn--small btn--ghost" disabled={!page.data?.nextCursor || before + rows.length >= limit} onClick={() => setCursors((c) => [...c, page.data?.nextCursor ?? null])}>
          Older
        </button>
      </div>
    </div>
  );
}

function cellText(column: string, v: Cell, decimals: number | undefined): string {
  if (v === null || v === undefined) return '';
  if (column === 'ts' && typeof v === 'string') return formatInstant(v);
  if (typeof v === 'number') return rowNumber(v, decimals);
  if (typeof v === 'boolean') return v ? 'on' : 'off';
  return String(v);
}

// Filled-in copies: the range (and what was typed) kept under a title; opening one shows
// the dashboard for its range again.
function CopiesDialog({ id, name, copy, onOpen, onClose }: { id: number; name: string; copy: { from: string; to: string; values?: Record<string, unknown> }; onOpen: (d: DashDocument) => void; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const list = useQuery({ queryKey: ['dash-docs', id], queryFn: () => dashboardsApi.documents(api, id) });
  const [title, setTitle] = useState(`${name} ${copy.from.slice(0, 10)}`);
  const save = useMutation({
    mutationFn: () => dashboardsApi.saveDocument(api, id, { title, from: copy.from, to: copy.to, values: copy.values }),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['dash-docs', id] }),
  });
  const open = useMutation({ mutationFn: (docId: number) => dashboardsApi.document(api, docId), onSuccess: onOpen });
  const fe = fieldErrors(save.error);
  return (
    <Dialog title={`Saved copies of “${name}”`} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          save.mutate();
        }}
        noValidate
      >
        {save.error && !Object.keys(fe).length ? <Notice kind="error">{(save.error as Error).message}</Notice> : null}
        {save.isSuccess ? <Notice kind="info">Saved as “{save.data.title}”.</Notice> : null}
        <Field label="Title of the copy" value={title} onChange={(e) => setTitle(e.target.value)} error={fe.title ?? fe.from ?? fe.values} />
        <p className="muted small">
          Keeps the shown range, {formatInstant(copy.from)} to {formatInstant(copy.to)}, and what was typed into the dashboard.
        </p>
        <div className="form__actions">
          <SaveButton pending={save.isPending}>Save a copy</SaveButton>
        </div>
      </form>
      <ErrorNotice error={list.error} prefix="The copies could not be read." />
      <ErrorNotice error={open.error} prefix="The copy could not be opened." />
      {list.data && list.data.length === 0 ? <p className="muted">No copies saved yet.</p> : null}
      {list.data?.length ? (
        <ul className="dcopies">
          {list.data.map((doc) => (
            <li key={doc.id}>
              <button type="button" className="lib__name" disabled={open.isPending} onClick={() => open.mutate(doc.id)}>
                {doc.title}
              </button>
              <span className="muted small">
                {formatInstant(doc.from)} to {formatInstant(doc.to)} · saved {formatInstant(doc.createdAt)} by {doc.createdBy}
              </span>
            </li>
          ))}
        </ul>
      ) : null}
    </Dialog>
  );
}

// The dashboard's filters: each starts at its own value; a choice goes to the on-screen
// reads and to the PDF, and an emptied field turns that filter off.
function FilterBar({ dashboard, filters, choices, onChange }: { dashboard: number; filters: DashFilter[]; choices: Record<string, FilterChoice>; onChange: (c: Record<string, FilterChoice>) => void }) {
  return (
    <div className="filters viewer__filters" role="group" aria-label="Filters">
      {filters.map((f) => (
        <FilterField key={f.id} dashboard={dashboard} f={f} value={choices[f.id]?.value ?? f.value ?? ''} onChange={(v) => onChange({ ...choices, [f.id]: { op: '', value: v } })} />
      ))}
      {Object.keys(choices).length ? (
        <button type="button" className="btn btn--ghost" onClick={() => onChange({})}>
          Reset filters
        </button>
      ) : null}
    </div>
  );
}

function FilterField({ dashboard, f, value, onChange }: { dashboard: number; f: DashFilter; value: string; onChange: (v: string) => void }) {
  const { api } = useShell();
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  const list = useQuery({ queryKey: ['dash-values', dashboard, f.tableId, f.column], queryFn: () => dashboardsApi.values(api, dashboard, f.tableId, f.column), enabled: f.tableId > 0, staleTime: 60_000, retry: false });
  const listId = `dfv-${dashboard}-${f.id}`;
  const many = f.op === 'in' || f.op === 'notin';
  return (
    <div className="field">
      <label htmlFor={listId + '-in'}>
        {f.name} <span className="muted small">{FILTER_OP_TEXT[f.op] ?? f.op}</span>
      </label>
      <input
        id={listId + '-in'}
        list={many ? undefined : listId}
        value={text}
        placeholder={many ? 'Values separated by commas' : 'Any'}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => text !== value && onChange(text)}
        onKeyDown={(e) => e.key === 'Enter' && text !== value && onChange(text)}
      />
      <datalist id={listId}>
        {(list.data?.values ?? []).map((v) => (
          <option key={v} value={v} />
        ))}
      </datalist>
      {list.error ? <div className="field__error">{(list.error as Error).message}</div> : null}
    </div>
  );
}

function MailDialog({ id, name, copy, onClose }: { id: number; name: string; copy: { title: string; from: string; to: string; filters?: Record<string, FilterChoice> }; onClose: () => void }) {
  const { api } = useShell();
  const [to, setTo] = useState('');
  const [subject, setSubject] = useState(name);
  const send = useMutation({ mutationFn: () => dashboardsApi.email(api, id, { ...copy, recipients: splitAddresses(to), subject }), onSuccess: () => setTimeout(onClose, 1200) });
  const fe = fieldErrors(send.error);
  return (
    <Dialog title={`E-mail “${name}”`} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          send.mutate();
        }}
        noValidate
      >
        {send.error && !Object.keys(fe).length ? <Notice kind="error">{(send.error as Error).message}</Notice> : null}
        {send.isSuccess ? <Notice kind="info">Sent.</Notice> : null}
        <TextAreaField label="To (one address per line)" rows={3} value={to} onChange={(e) => setTo(e.target.value)} error={fe.recipients} />
        <Field label="Subject" value={subject} onChange={(e) => setSubject(e.target.value)} />
        <div className="form__actions">
          <button type="button" className="btn btn--ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary" disabled={send.isPending}>
            {send.isPending ? 'Sending…' : 'Send the PDF'}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
