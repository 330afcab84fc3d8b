// The administrators' list of pages: create one (blank or from a template), duplicate,
// delete with what still refers to it shown first, who may open it, saving it as a
// template; the operator menu and kiosk rotations are a click away.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { ApiError } from '../api/client';
import type { PageKind } from '../runtime/document';
import { NEW_PAGE_SIZE } from '../runtime/readable';
import { useShell } from '../shell/context';
import { splitError } from '../ui/errors';
import { ErrorNotice, Field, Notice, PageHead, SelectField, Spinner } from '../ui/controls';
import { Dialog } from '../ui/dialog';
import { designerApi, type PageSummary, type Reference } from './api';
import { SaveTemplateDialog } from './library/Assets';
import { GrantsDialog } from './library/Navigation';
import './designer.css';

const KINDS: [PageKind, string][] = [
  ['page', 'Screen'],
  ['popup', 'Popup'],
  ['header', 'Header'],
  ['sidebar', 'Sidebar'],
];

const REF_KIND: Record<Reference['kind'], string> = {
  navigation: 'Menu entry',
  home_page: 'Home page of',
  page: 'Page',
};

export function status(p: Pick<PageSummary, 'publishedVersion' | 'unpublishedChanges' | 'outdatedSymbols'>): string {
  if (p.publishedVersion === null) return 'Draft only';
  const base = p.unpublishedChanges ? `Published v${p.publishedVersion}, changed since` : `Published v${p.publishedVersion}`;
  // Republishing from the symbol's page brings these up to date.
  const old = p.outdatedSymbols?.length ?? 0;
  return old > 0 ? `${base}; ${old} symbol${old === 1 ? '' : 's'} newer than shown` : base;
}

// Without a grant only administrators open a page (headers, sidebars and pages opened
// from a visible page aside).
export function access(p: Pick<PageSummary, 'grantCount' | 'allUsers'>): string {
  if (p.grantCount === 0) return 'Administrators only';
  const others = p.allUsers ? p.grantCount - 1 : p.grantCount;
  const all = p.allUsers ? `All users (${p.allUsers})` : '';
  const some = others > 0 ? `${others} user${others === 1 ? '' : 's'}` : '';
  return [all, some].filter(Boolean).join(', ');
}

export function PageList() {
  const { api } = useShell();
  const qc = useQueryClient();
  const q = useQuery({ queryKey: ['designer-pages'], queryFn: ({ signal }) => designerApi.pages(api, signal) });
  const [creating, setCreating] = useState(false);
  const [deleting, setDeleting] = useState<PageSummary | null>(null);
  const [granting, setGranting] = useState<PageSummary | null>(null);
  const [templating, setTemplating] = useState<PageSummary | null>(null);
  const dup = useMutation({
    mutationFn: (p: PageSummary) => designerApi.duplicate(api, p.id),
    onSuccess: () => qc.invalidateQueries({ queryKey: ['designer-pages'] }),
  });
  return (
    <div className="page">
      <PageHead title="Pages" meta="Screens, popups, the header and the sidebar of the operator runtime.">
        <Link className="btn" to="/admin/library/menu">
          Operator menu
        </Link>
        <Link className="btn" to="/admin/library/kiosk">
          Kiosk rotations
        </Link>
        <button type="button" className="btn btn--primary" onClick={() => setCreating(true)}>
          New page
        </button>
      </PageHead>
      <ErrorNotice error={q.error} />
      <ErrorNotice error={dup.error} prefix="Not duplicated:" />
      {q.isPending ? (
        <Spinner label="Loading pages…" />
      ) : q.data && q.data.length === 0 ? (
        <Notice kind="info">No pages yet. Create the first one.</Notice>
      ) : q.data ? (
        <table className="grid" aria-label="Pages">
          <thead>
            <tr>
              <th>Name</th>
              <th>Kind</th>
              <th>Address</th>
              <th>State</th>
              <th>Editing</th>
              <th>Access</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {q.data.map((p) => (
              <tr key={p.id}>
                <td>
                  <Link to={`/admin/pages/${p.id}`}>{p.name}</Link>
                </td>
                <td>{KINDS.find((k) => k[0] === p.kind)?.[1] ?? p.kind}</td>
                <td className="mono">{p.slug}</td>
                <td>{status(p)}</td>
                <td>{p.lockedBy ?? ''}</td>
                <td>{access(p)}</td>
                <td className="col-actions">
                  <button type="button" className="btn btn--small" onClick={() => setGranting(p)}>
                    Access
                  </button>
                  <button type="button" className="btn btn--small" onClick={() => setTemplating(p)}>
                    Save as template
                  </button>
                  <button type="button" className="btn btn--small" onClick={() => dup.mutate(p)} disabled={dup.isPending}>
                    Duplicate
                  </button>
                  <button type="button" className="btn btn--small btn--danger" onClick={() => setDeleting(p)}>
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {creating ? <CreateDialog onClose={() => setCreating(false)} /> : null}
      {deleting ? <DeleteDialog page={deleting} onClose={() => setDeleting(null)} /> : null}
      {granting ? <GrantsDialog page={granting} onClose={() => setGranting(null)} /> : null}
      {templating ? <SaveTemplateDialog page={templating} onClose={() => setTemplating(null)} /> : null}
    </div>
  );
}

function CreateDialog({ onClose }: { onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const nav = useNavigate();
  const [name, setName] = useState('');
  const [kind, setKind] = useState<PageKind>('page');
  const [template, setTemplate] = useState('0');
  // A new page starts at the size the operator's common screens draw readably.
  const sizeFor = (k: PageKind): [string, string] => (k === 'page' ? [String(NEW_PAGE_SIZE[0]), String(NEW_PAGE_SIZE[1])] : ['', '']);
  const [width, setWidth] = useState(sizeFor('page')[0]);
  const [height, setHeight] = useState(sizeFor('page')[1]);
  const tq = useQuery({ queryKey: ['designer-templates'], queryFn: ({ signal }) => designerApi.templates(api, signal) });
  const create = useMutation({
    mutationFn: () =>
      designerApi.create(api, {
        name,
        kind,
        width: width.trim() ? Number(width) : 0,
        height: height.trim() ? Number(height) : 0,
        templateId: Number(template) || undefined,
      }),
    onSuccess: (p) => {
      void qc.invalidateQueries({ queryKey: ['designer-pages'] });
      nav(`/admin/pages/${p.id}`);
    },
  });
  const err = create.error ? splitError(create.error, ['name', 'width', 'templateId', 'slug', 'kind']) : null;
  const templates = (tq.data ?? []).filter((t) => t.kind === kind);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    create.mutate();
  };
  return (
    <Dialog title="New page" onClose={onClose}>
      <form onSubmit={submit}>
        {err?.general ? <Notice kind="error">{err.general}</Notice> : null}
        <Field label="Name" value={name} onChange={(e) => setName(e.target.value)} error={err?.field.name ?? err?.field.slug} autoFocus />
        <SelectField
          label="Kind"
          value={kind}
          onChange={(e) => {
            const k = e.target.value as PageKind;
            setKind(k);
            setTemplate('0');
            const [w, h] = sizeFor(k);
            setWidth(w);
            setHeight(h);
          }}
          options={KINDS}
          error={err?.field.kind}
        />
        <SelectField
          label="Start from"
          value={template}
          onChange={(e) => setTemplate(e.target.value)}
          options={[['0', 'Blank page'], ...templates.map((t): [string, string] => [String(t.id), t.name])]}
          error={err?.field.templateId}
        />
        <div className="dz-pair">
          <Field label="Width" inputMode="numeric" value={width} onChange={(e) => setWidth(e.target.value)} error={err?.field.width} hint="Empty: the kind's size" />
          <Field label="Height" inputMode="numeric" value={height} onChange={(e) => setHeight(e.target.value)} />
        </div>
        <div className="form__actions">
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary" disabled={create.isPending}>
            Create
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function DeleteDialog({ page, onClose }: { page: PageSummary; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [refs, setRefs] = useState<Reference[] | null>(null);
  const del = useMutation({
    mutationFn: (confirm: boolean) => designerApi.remove(api, page.id, confirm),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['designer-pages'] });
      onClose();
    },
    onError: (err) => {
      if (err instanceof ApiError && err.code === 'REFERENCES_EXIST' && Array.isArray(err.details)) setRefs(err.details as Reference[]);
    },
  });
  const shownError = del.error && !(del.error instanceof ApiError && del.error.code === 'REFERENCES_EXIST') ? del.error : null;
  return (
    <Dialog title={`Delete ${page.name}?`} onClose={onClose}>
      <ErrorNotice error={shownError} />
      {refs ? (
        <>
          <Notice kind="warning">Other items refer to this page. Deleting it removes its menu entries and home page settings too.</Notice>
          <ul className="refs" aria-label="References">
            {refs.map((r, i) => (
              <li key={i}>
                {REF_KIND[r.kind] ?? r.kind}: {r.name}
              </li>
            ))}
          </ul>
        </>
      ) : (
        <p>Its versions and access grants are deleted with it.</p>
      )}
      <div className="form__actions">
        <button type="button" className="btn" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn btn--danger" disabled={del.isPending} onClick={() => del.mutate(refs !== null)}>
          {refs ? 'Delete anyway' : 'Delete'}
        </button>
      </div>
    </Dialog>
  );
}
