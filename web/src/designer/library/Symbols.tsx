// The symbol library: built-in and own symbols, a symbol's size and parameters saved as
// its draft under the symbol's revision, publishing, the pages that use it and bringing
// those on an older version up to the current one.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { Link, useNavigate, useParams } from 'react-router';
import { ApiError } from '../../api/client';
import type { SymbolDocument } from '../../runtime/document';
import { useShell } from '../../shell/context';
import { ErrorNotice, Field, Notice, PageHead, SelectField, Spinner } from '../../ui/controls';
import { Dialog } from '../../ui/dialog';
import { FormActions, ListView, type Column } from '../../ui/list';
import type { Issue, Reference } from '../api';
import { libraryApi, type RepublishResult, type SymbolInfo } from './api';
import { fromRows, MAX_PARAMS, PARAM_TYPES, toRows, type ParamRow } from './params';
import { StaticPage } from './Preview';

function issuesOf(err: unknown): Issue[] {
  if (!(err instanceof ApiError)) return [];
  const d = err.details;
  const list = Array.isArray(d) ? d : d && typeof d === 'object' ? (d as { issues?: unknown }).issues : null;
  return Array.isArray(list) ? (list.filter((i) => i && typeof i === 'object' && typeof i.message === 'string') as Issue[]) : [];
}

function IssueList({ issues }: { issues: Issue[] }) {
  if (issues.length === 0) return null;
  return (
    <ul className="refs" aria-label="Findings">
      {issues.map((i, k) => (
        <li key={k} className={i.severity === 'error' ? 'lib-issue lib-issue--error' : 'lib-issue'}>
          {i.componentId ? <span className="mono">{i.componentId}: </span> : null}
          {i.message}
        </li>
      ))}
    </ul>
  );
}

function versionText(s: SymbolInfo): string {
  return s.currentVersion === null ? 'Not published' : `Version ${s.currentVersion}`;
}

const SYMBOL_COLUMNS: Column<SymbolInfo>[] = [
  {
    header: 'Name',
    cell: (s) => (
      <>
        <Link to={`/admin/library/symbols/${s.id}`}>{s.name}</Link>
        {s.builtIn ? <span className="lib-badge">Built-in</span> : null}
      </>
    ),
  },
  { header: 'Category', cell: (s) => s.category },
  { header: 'State', cell: versionText },
];

export function SymbolList() {
  const { api } = useShell();
  const q = useQuery({ queryKey: ['library-symbols'], queryFn: ({ signal }) => libraryApi.symbols(api, signal) });
  const [search, setSearch] = useState('');
  const [creating, setCreating] = useState(false);
  const [copying, setCopying] = useState<SymbolInfo | null>(null);
  const [deleting, setDeleting] = useState<SymbolInfo | null>(null);
  const needle = search.trim().toLowerCase();
  const list = (q.data ?? []).filter((s) => !needle || s.name.toLowerCase().includes(needle) || s.category.toLowerCase().includes(needle));
  return (
    <div>
      <PageHead title="Symbols" meta="Reusable graphics that pages place as instances. Built-in symbols are read-only; duplicate one to change it.">
        <input className="search" type="search" aria-label="Search symbols" placeholder="Search" value={search} onChange={(e) => setSearch(e.target.value)} />
        <button type="button" className="btn btn--primary" onClick={() => setCreating(true)}>
          New symbol
        </button>
      </PageHead>
      <ListView
        query={q}
        rows={list}
        loading="Loading symbols…"
        empty={<Notice kind="info">{needle ? 'No symbol matches the search.' : 'No symbols yet.'}</Notice>}
        label="Symbols"
        wrap={false}
        columns={SYMBOL_COLUMNS}
        rowKey={(s) => s.id}
        actions={(s) => (
          <>
            <button type="button" className="btn btn--small" onClick={() => setCopying(s)}>
              Duplicate
            </button>
            {s.builtIn ? null : (
              <button type="button" className="btn btn--small btn--danger" onClick={() => setDeleting(s)}>
                Delete
              </button>
            )}
          </>
        )}
      />
      {creating ? <CreateSymbol onClose={() => setCreating(false)} /> : null}
      {copying ? <DuplicateSymbol source={copying} onClose={() => setCopying(null)} /> : null}
      {deleting ? <DeleteSymbol symbol={deleting} onClose={() => setDeleting(null)} /> : null}
    </div>
  );
}

function CreateSymbol({ onClose }: { onClose(): void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const nav = useNavigate();
  const [name, setName] = useState('');
  const [width, setWidth] = useState('200');
  const [height, setHeight] = useState('120');
  const create = useMutation({
    mutationFn: () =>
      libraryApi.createSymbol(api, { schemaVersion: 1, name: name.trim(), width: Number(width) || 0, height: Number(height) || 0, parameters: [], components: [] }),
    onSuccess: (s) => {
      void qc.invalidateQueries({ queryKey: ['library-symbols'] });
      nav(`/admin/library/symbols/${s.id}`);
    },
  });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    create.mutate();
  };
  const err = create.error instanceof ApiError ? create.error : null;
  return (
    <Dialog title="New symbol" onClose={onClose}>
      <form onSubmit={submit}>
        {create.error && err?.field !== 'name' ? <ErrorNotice error={create.error} /> : null}
        <IssueList issues={issuesOf(create.error)} />
        <Field label="Name" value={name} onChange={(e) => setName(e.target.value)} error={err?.field === 'name' ? err.message : undefined} autoFocus />
        <div className="dz-pair">
          <Field label="Width" inputMode="numeric" value={width} onChange={(e) => setWidth(e.target.value)} />
          <Field label="Height" inputMode="numeric" value={height} onChange={(e) => setHeight(e.target.value)} />
        </div>
        <FormActions onCancel={onClose} framedCancel label="Create" pending={create.isPending} />
      </form>
    </Dialog>
  );
}

function DuplicateSymbol({ source, onClose }: { source: SymbolInfo; onClose(): void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const nav = useNavigate();
  const [name, setName] = useState(`${source.name} (copy)`);
  const dup = useMutation({
    mutationFn: () => libraryApi.duplicateSymbol(api, source.id, name),
    onSuccess: (s) => {
      void qc.invalidateQueries({ queryKey: ['library-symbols'] });
      nav(`/admin/library/symbols/${s.id}`);
    },
  });
  return (
    <Dialog title={`Duplicate ${source.name}`} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          dup.mutate();
        }}
      >
        <ErrorNotice error={dup.error} />
        <Field label="Name of the copy" value={name} onChange={(e) => setName(e.target.value)} autoFocus />
        <FormActions onCancel={onClose} framedCancel label="Duplicate" pending={dup.isPending} />
      </form>
    </Dialog>
  );
}

function DeleteSymbol({ symbol, onClose }: { symbol: SymbolInfo; onClose(): void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const del = useMutation({
    mutationFn: () => libraryApi.deleteSymbol(api, symbol.id),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['library-symbols'] });
      onClose();
    },
  });
  const refs = del.error instanceof ApiError && del.error.code === 'REFERENCES_EXIST' && Array.isArray(del.error.details) ? (del.error.details as Reference[]) : null;
  return (
    <Dialog title={`Delete ${symbol.name}?`} onClose={onClose}>
      <ErrorNotice error={del.error} />
      {refs ? (
        <ul className="refs" aria-label="References">
          {refs.map((r, i) => (
            <li key={i}>Page: {r.name}</li>
          ))}
        </ul>
      ) : (
        <p>Its versions are deleted with it.</p>
      )}
      <FormActions
        onCancel={onClose}
        cancelLabel={refs ? 'Close' : 'Cancel'}
        framedCancel
        label={refs ? undefined : 'Delete'}
        pending={del.isPending}
        kind="danger"
        onClick={() => del.mutate()}
      />
    </Dialog>
  );
}

export function SymbolEdit() {
  const { api } = useShell();
  const id = Number(useParams().id);
  const ok = Number.isInteger(id) && id > 0;
  const q = useQuery({ queryKey: ['library-symbol', id], queryFn: ({ signal }) => libraryApi.symbol(api, id, signal), enabled: ok, staleTime: Infinity });
  if (!ok) return <Notice kind="error">Not found</Notice>;
  if (q.isPending) return <Spinner label="Loading the symbol…" />;
  if (q.error) return <ErrorNotice error={q.error} />;
  const doc = q.data.draft ?? q.data.published;
  if (!doc || typeof doc !== 'object') return <Notice kind="error">This symbol's document cannot be read.</Notice>;
  return <SymbolBody key={`${q.data.id}:${q.data.draftRev}`} symbol={q.data} doc={doc} />;
}

function SymbolBody({ symbol, doc }: { symbol: SymbolInfo; doc: SymbolDocument }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [name, setName] = useState(doc.name ?? symbol.name);
  const [width, setWidth] = useState(String(doc.width ?? ''));
  const [height, setHeight] = useState(String(doc.height ?? ''));
  const [rows, setRows] = useState<ParamRow[]>(() => toRows(doc.parameters));
  const [rev, setRev] = useState(symbol.draftRev);
  const [note, setNote] = useState('');
  const [republished, setRepublished] = useState<RepublishResult[] | null>(null);
  const readOnly = symbol.builtIn;
  const checked = fromRows(rows);
  const usages = useQuery({ queryKey: ['library-usages', symbol.id], queryFn: ({ signal }) => libraryApi.usages(api, symbol.id, signal) });

  const current = (): SymbolDocument => ({ ...doc, name: name.trim(), width: Number(width) || 0, height: Number(height) || 0, parameters: checked.params });
  const save = useMutation({
    mutationFn: () => libraryApi.saveSymbol(api, symbol.id, rev, current()),
    onSuccess: (r) => {
      setRev(r.draftRev);
      setNote('Draft saved.');
      void qc.invalidateQueries({ queryKey: ['library-symbols'] });
    },
  });
  const publish = useMutation({
    mutationFn: async () => {
      // What is on screen is what gets published.
      const r = await libraryApi.saveSymbol(api, symbol.id, rev, current());
      setRev(r.draftRev);
      return libraryApi.publishSymbol(api, symbol.id);
    },
    onSuccess: (r) => {
      setNote(`Published as version ${r.version}. Pages keep the version they use until they are published again.`);
      void qc.invalidateQueries({ queryKey: ['library-symbols'] });
      void qc.invalidateQueries({ queryKey: ['library-usages', symbol.id] });
    },
  });
  const republish = useMutation({
    mutationFn: () => libraryApi.republish(api, symbol.id),
    onSuccess: (r) => {
      setRepublished(r);
      void qc.invalidateQueries({ queryKey: ['library-usages', symbol.id] });
    },
  });
  const reload = () => {
    void qc.invalidateQueries({ queryKey: ['library-symbol', symbol.id] });
  };
  const setRow = (i: number, patch: Partial<ParamRow>) => setRows((list) => list.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  const failed = save.error ?? publish.error;
  const conflict = failed instanceof ApiError && failed.code === 'VERSION_CONFLICT';
  const busy = save.isPending || publish.isPending;
  const hasErrors = Object.keys(checked.errors).length > 0;
  const outdated = (usages.data ?? []).filter((u) => u.outdated);
  const w = Number(width) || 1;
  const h = Number(height) || 1;

  return (
    <div>
      <PageHead title={symbol.name} meta={`${symbol.category} · ${versionText(symbol)}${readOnly ? ' · built-in, read-only' : ''}`}>
        <Link className="btn" to="/admin/library/symbols">
          All symbols
        </Link>
        <Link className="btn" to={`/admin/library/symbols/${symbol.id}/draw`}>
          {readOnly ? 'Show the drawing' : 'Edit the drawing'}
        </Link>
        {readOnly ? null : (
          <>
            <button type="button" className="btn" disabled={busy || hasErrors} onClick={() => save.mutate()}>
              Save draft
            </button>
            <button type="button" className="btn btn--primary" disabled={busy || hasErrors} onClick={() => publish.mutate()}>
              Publish
            </button>
          </>
        )}
      </PageHead>
      {readOnly ? <Notice kind="info">Built-in symbols are read-only. Duplicate it to change it.</Notice> : null}
      {note && !failed ? <Notice kind="info">{note}</Notice> : null}
      {failed ? (
        <Notice kind="error">
          {failed instanceof Error ? failed.message : String(failed)}{' '}
          {conflict ? (
            <button type="button" className="btn btn--small" onClick={reload}>
              Load the saved symbol
            </button>
          ) : null}
        </Notice>
      ) : null}
      <IssueList issues={issuesOf(failed)} />
      <div className="lib-split">
        <section aria-label="Symbol settings">
          <Field label="Name" value={name} disabled={readOnly} onChange={(e) => setName(e.target.value)} />
          <div className="dz-pair">
            <Field label="Width" inputMode="numeric" value={width} disabled={readOnly} onChange={(e) => setWidth(e.target.value)} />
            <Field label="Height" inputMode="numeric" value={height} disabled={readOnly} onChange={(e) => setHeight(e.target.value)} />
          </div>
          <h3>Parameters</h3>
          <table className="grid" aria-label="Parameters">
            <thead>
              <tr>
                <th>Name</th>
                <th>Type</th>
                <th>Label</th>
                <th>Default</th>
                <th>Choices</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <tr key={i}>
                  <td>
                    <Field label={`Name of parameter ${i + 1}`} value={r.name} disabled={readOnly} onChange={(e) => setRow(i, { name: e.target.value })} error={checked.errors[i]} />
                  </td>
                  <td>
                    <SelectField
                      label={`Type of parameter ${i + 1}`}
                      value={r.type}
                      disabled={readOnly}
                      onChange={(e) => setRow(i, { type: e.target.value as ParamRow['type'] })}
                      options={PARAM_TYPES.map((t): [string, string] => [t, t])}
                    />
                  </td>
                  <td>
                    <Field label={`Label of parameter ${i + 1}`} value={r.label} disabled={readOnly} onChange={(e) => setRow(i, { label: e.target.value })} />
                  </td>
                  <td>
                    <Field label={`Default of parameter ${i + 1}`} value={r.default} disabled={readOnly} onChange={(e) => setRow(i, { default: e.target.value })} />
                  </td>
                  <td>
                    {r.type === 'enum' ? (
                      <Field label={`Choices of parameter ${i + 1}`} value={r.options} disabled={readOnly} onChange={(e) => setRow(i, { options: e.target.value })} />
                    ) : null}
                  </td>
                  <td>
                    {readOnly ? null : (
                      <button type="button" className="btn btn--small" onClick={() => setRows((list) => list.filter((_, j) => j !== i))}>
                        Remove
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {readOnly ? null : (
            <button
              type="button"
              className="btn btn--small"
              disabled={rows.length >= MAX_PARAMS}
              onClick={() => setRows((list) => [...list, { name: `param${list.length + 1}`, type: 'string', label: '', default: '', options: '' }])}
            >
              Add a parameter
            </button>
          )}
        </section>
        <section aria-label="Symbol preview">
          <StaticPage canvas={{ width: w, height: h, scaleMode: 'fit' }} components={doc.components ?? []} label={`Symbol ${symbol.name}`} />
        </section>
      </div>
      <h3>Pages that use it</h3>
      <ErrorNotice error={usages.error ?? republish.error} />
      {usages.data && usages.data.length === 0 ? <Notice kind="info">No page uses this symbol.</Notice> : null}
      {usages.data && usages.data.length > 0 ? (
        <table className="grid" aria-label="Usages">
          <thead>
            <tr>
              <th>Page</th>
              <th>Instances</th>
              <th>Published with</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {usages.data.map((u) => (
              <tr key={u.pageId}>
                <td>
                  <Link to={`/admin/pages/${u.pageId}`}>{u.name}</Link>
                </td>
                <td className="num">{u.instances}</td>
                <td>{u.publishedWith ? `Version ${u.publishedWith}${u.outdated ? ' (older)' : ''}` : 'Not published'}</td>
                <td>{u.unpublishedChanges ? 'Changed since publishing' : ''}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {outdated.length > 0 ? (
        <button type="button" className="btn" disabled={republish.isPending} onClick={() => republish.mutate()}>
          Republish {outdated.length} page{outdated.length === 1 ? '' : 's'} with the current version
        </button>
      ) : null}
      {republished ? (
        republished.length === 0 ? (
          <Notice kind="info">No page used an older version.</Notice>
        ) : (
          <ul className="refs" aria-label="Republished">
            {republished.map((r) => (
              <li key={r.pageId}>
                {r.name}: {r.ok ? `published as version ${r.version ?? ''}` : `not published${r.issues?.length ? `: ${r.issues[0].message}` : ''}`}
              </li>
            ))}
          </ul>
        )
      ) : null}
    </div>
  );
}
