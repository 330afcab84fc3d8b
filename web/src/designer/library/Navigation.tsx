// The operator menu (folders at most three deep, page links, built-in screens, headings,
// dividers) with a preview as one user sees it; a page's access grants; the pages a
// kiosk screen cycles through.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useMemo, useState } from 'react';
import { ApiError } from '../../api/client';
import type { NavEntry, Parameter, RotationEntry } from '../../runtime/document';
import { useShell } from '../../shell/context';
import { ErrorNotice, Field, Notice, PageHead, SelectField, Spinner } from '../../ui/controls';
import { CloseRow, Dialog } from '../../ui/dialog';
import { rowKey } from '../../ui/rowkey';
import { designerApi, type PageSummary } from '../api';
import { libraryApi, type Grant, type NavItem, type NavKind } from './api';
import {
  add,
  canAddInto,
  canIndent,
  cleanMenu,
  fieldPath,
  flatten,
  indent,
  KIND_LABEL,
  MAX_MENU_DEPTH,
  move,
  newItem,
  outdent,
  remove,
  update,
  VIEWS,
  type ItemPath,
} from './menu';

const ADDABLE: NavKind[] = ['folder', 'page', 'view', 'heading', 'divider'];
export const MAX_ROTATION = 200;
const MAX_ENTRY_PARAMS = 12;

// A parameter value as typed in the menu: numbers and booleans in their own type, an
// empty text removes the value so that the page's default applies.
export function setEntryParam(params: Record<string, unknown> | undefined, p: Parameter, text: string): Record<string, unknown> {
  const out = { ...(params ?? {}) };
  const t = text.trim();
  if (t === '') delete out[p.name];
  else if (p.type === 'number' && Number.isFinite(Number(t))) out[p.name] = Number(t);
  else if (p.type === 'boolean' && (t === 'true' || t === 'false')) out[p.name] = t === 'true';
  else out[p.name] = text;
  return out;
}
export const MAX_GRANTS = 500;

function usePages() {
  const { api } = useShell();
  return useQuery({ queryKey: ['designer-pages'], queryFn: ({ signal }) => designerApi.pages(api, signal) });
}

// The refusal's message for the entry at path: the server names the entry or one of its
// keys (items[0].children[1].label).
function rowError(err: unknown, path: ItemPath): string | undefined {
  if (!(err instanceof ApiError) || !err.field) return undefined;
  const p = fieldPath(path);
  return err.field === p || (err.field.startsWith(p + '.') && !err.field.slice(p.length + 1).startsWith('children[')) ? err.message : undefined;
}

export function MenuEditor() {
  const { api } = useShell();
  const qc = useQueryClient();
  const q = useQuery({ queryKey: ['library-menu'], queryFn: ({ signal }) => libraryApi.navigation(api, signal), staleTime: Infinity });
  // The editor starts again from what the server stored; the notice outlives that.
  const [savedAt, setSavedAt] = useState(0);
  if (q.isPending) return <Spinner label="Loading the menu…" />;
  if (q.error) return <ErrorNotice error={q.error} />;
  return (
    <MenuBody
      key={`${savedAt}:${JSON.stringify(q.data)}`}
      stored={q.data}
      justSaved={savedAt > 0}
      onSaved={(items) => {
        qc.setQueryData(['library-menu'], items);
        setSavedAt((n) => n + 1);
      }}
    />
  );
}

function MenuBody({ stored, justSaved, onSaved }: { stored: NavItem[]; justSaved: boolean; onSaved(items: NavItem[]): void }) {
  const { api } = useShell();
  const pages = usePages();
  const [items, setItems] = useState<NavItem[]>(stored);
  const [target, setTarget] = useState('');
  const [kind, setKind] = useState<NavKind>('page');
  const [previewing, setPreviewing] = useState(false);
  const [saved, setSaved] = useState(justSaved);
  const save = useMutation({
    mutationFn: () => libraryApi.putNavigation(api, cleanMenu(items)),
    onSuccess: (r) => onSaved(r),
  });
  const change = (next: NavItem[]) => {
    setSaved(false);
    setItems(next);
  };
  const rows = flatten(items);
  const linkable = (pages.data ?? []).filter((p) => p.kind === 'page');
  const folders = rows.filter((r) => r.item.kind === 'folder' && canAddInto(items, r.path));
  const targetPath: ItemPath = target === '' ? [] : target.split('.').map(Number);
  const addTo = () => change(add(items, targetPath, newItem(kind)));
  const general = save.error && !(save.error instanceof ApiError && save.error.field?.startsWith('items[')) ? save.error : null;
  const unplaced = save.error instanceof ApiError && save.error.field?.startsWith('items[') && !rows.some((r) => rowError(save.error, r.path)) ? save.error : null;

  return (
    <div>
      <PageHead title="Operator menu" meta={`Folders can be nested at most ${MAX_MENU_DEPTH} deep. Pages the menu does not list appear under "Other screens" for those who may open them.`}>
        <button type="button" className="btn" onClick={() => setPreviewing(true)}>
          Preview as a user
        </button>
        <button type="button" className="btn btn--primary" disabled={save.isPending} onClick={() => save.mutate()}>
          Save menu
        </button>
      </PageHead>
      <ErrorNotice error={general ?? unplaced} />
      <ErrorNotice error={pages.error} />
      {saved ? <Notice kind="info">The menu is saved. Operators see it the next time their menu loads.</Notice> : null}
      {rows.length === 0 ? <Notice kind="info">The menu is empty.</Notice> : null}
      <ul className="lib-tree" aria-label="Menu entries">
        {rows.map(({ item, path }) => {
          const label = `${KIND_LABEL[item.kind] ?? item.kind} ${fieldPath(path)}`;
          const err = rowError(save.error, path);
          return (
            <li key={fieldPath(path)} className="lib-tree__row" style={{ paddingLeft: (path.length - 1) * 28 }} aria-label={label}>
              <span className="lib-badge">{KIND_LABEL[item.kind] ?? item.kind}</span>
              {item.kind !== 'divider' ? (
                <Field label="Label" value={item.label} onChange={(e) => change(update(items, path, (it) => ({ ...it, label: e.target.value })))} />
              ) : null}
              {item.kind === 'page' ? (
                <SelectField
                  label="Page"
                  value={item.pageId ?? ''}
                  onChange={(e) => change(update(items, path, (it) => ({ ...it, pageId: e.target.value })))}
                  options={[['', 'Choose a page'], ...linkable.map((p): [string, string] => [p.publicId, p.name])]}
                />
              ) : null}
              {item.kind === 'page'
                ? (linkable.find((p) => p.publicId === item.pageId)?.parameters ?? []).slice(0, MAX_ENTRY_PARAMS).map((p) => (
                    <Field
                      key={p.name}
                      label={p.label || p.name}
                      hint={p.default !== undefined && p.default !== null ? `Empty: ${String(p.default)}` : undefined}
                      value={item.params?.[p.name] === undefined ? '' : String(item.params[p.name])}
                      onChange={(e) => change(update(items, path, (it) => ({ ...it, params: setEntryParam(it.params, p, e.target.value) })))}
                    />
                  ))
                : null}
              {item.kind === 'view' ? (
                <SelectField
                  label="Screen"
                  value={item.view ?? ''}
                  onChange={(e) => change(update(items, path, (it) => ({ ...it, view: e.target.value })))}
                  options={VIEWS}
                />
              ) : null}
              {item.kind !== 'divider' ? (
                <Field label="Icon" value={item.icon} onChange={(e) => change(update(items, path, (it) => ({ ...it, icon: e.target.value })))} />
              ) : null}
              <span className="lib-tree__tools">
                <button type="button" className="btn btn--small" aria-label="Move up" disabled={path[path.length - 1] === 0} onClick={() => change(move(items, path, -1))}>
                  ↑
                </button>
                <button type="button" className="btn btn--small" aria-label="Move down" onClick={() => change(move(items, path, 1))}>
                  ↓
                </button>
                <button type="button" className="btn btn--small" aria-label="Into the folder above" disabled={!canIndent(items, path)} onClick={() => change(indent(items, path))}>
                  →
                </button>
                <button type="button" className="btn btn--small" aria-label="Out of its folder" disabled={path.length < 2} onClick={() => change(outdent(items, path))}>
                  ←
                </button>
                <button type="button" className="btn btn--small btn--danger" aria-label="Remove" onClick={() => change(remove(items, path))}>
                  ×
                </button>
              </span>
              {err ? <div className="field__error">{err}</div> : null}
            </li>
          );
        })}
      </ul>
      <div className="lib-add" role="group" aria-label="Add an entry">
        <SelectField label="New entry" value={kind} onChange={(e) => setKind(e.target.value as NavKind)} options={ADDABLE.map((k): [string, string] => [k, KIND_LABEL[k]])} />
        <SelectField
          label="Into"
          value={target}
          onChange={(e) => setTarget(e.target.value)}
          options={[['', 'The top level'], ...folders.map((r): [string, string] => [r.path.join('.'), `${'  '.repeat(r.path.length - 1)}${r.item.label || 'Folder'}`])]}
        />
        <button type="button" className="btn" disabled={!canAddInto(items, targetPath) || (kind === 'folder' && targetPath.length + 1 > MAX_MENU_DEPTH)} onClick={addTo}>
          Add
        </button>
      </div>
      {previewing ? <MenuPreview onClose={() => setPreviewing(false)} /> : null}
    </div>
  );
}

function EntryTree({ list, depth }: { list: NavEntry[]; depth: number }) {
  if (depth > MAX_MENU_DEPTH + 1) return null;
  return (
    <ul className="lib-navtree">
      {list.map((e, i) => (
        <li key={i}>
          {e.kind === 'divider' ? <hr /> : e.kind === 'heading' ? <strong>{e.label}</strong> : e.label}
          {e.level === 'view' ? <span className="lib-badge">view only</span> : null}
          {e.children?.length ? <EntryTree list={e.children} depth={depth + 1} /> : null}
        </li>
      ))}
    </ul>
  );
}

// The menu exactly as the runtime gives it to one user: what they may see, and the pages
// outside the menu gathered at the end.
function MenuPreview({ onClose }: { onClose(): void }) {
  const { api } = useShell();
  const users = useQuery({ queryKey: ['library-users'], queryFn: ({ signal }) => libraryApi.users(api, signal) });
  const [user, setUser] = useState('');
  const q = useQuery({
    queryKey: ['library-menu-preview', user],
    queryFn: ({ signal }) => libraryApi.previewNavigation(api, Number(user), signal),
    enabled: user !== '',
  });
  return (
    <Dialog title="The menu as a user sees it" onClose={onClose}>
      <ErrorNotice error={users.error ?? q.error} />
      <SelectField
        label="User"
        value={user}
        onChange={(e) => setUser(e.target.value)}
        options={[['', 'Choose a user'], ...(users.data ?? []).map((u): [string, string] => [String(u.id), u.username])]}
      />
      {q.data ? (
        <section aria-label="Menu preview">
          {q.data.items.length === 0 ? <Notice kind="info">This user sees no screens.</Notice> : <EntryTree list={q.data.items} depth={1} />}
          {q.data.home ? <p>Home page: {q.data.home.label}</p> : null}
        </section>
      ) : q.isFetching ? (
        <Spinner label="Loading…" />
      ) : null}
      <CloseRow onClose={onClose} />
    </Dialog>
  );
}

// Who may open a page (view) or also use its controls (operate); a page without grants
// is for administrators only.
export function GrantsDialog({ page, onClose }: { page: PageSummary; onClose(): void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const q = useQuery({ queryKey: ['library-grants', page.id], queryFn: ({ signal }) => libraryApi.grants(api, page.id, signal) });
  const users = useQuery({ queryKey: ['library-users'], queryFn: ({ signal }) => libraryApi.users(api, signal) });
  const [edited, setEdited] = useState<Grant[] | null>(null);
  const list = edited ?? q.data ?? [];
  const save = useMutation({
    mutationFn: () => libraryApi.putGrants(api, page.id, list),
    onSuccess: (r) => {
      qc.setQueryData(['library-grants', page.id], r);
      void qc.invalidateQueries({ queryKey: ['designer-pages'] });
      setEdited(null);
      onClose();
    },
  });
  const set = (i: number, g: Partial<Grant>) => setEdited(list.map((x, j) => (j === i ? { ...x, ...g } : x)));
  const userOptions: [string, string][] = [['all', 'All users'], ...(users.data ?? []).map((u): [string, string] => [String(u.id), u.username])];
  return (
    <Dialog title={`Access to ${page.name}`} onClose={onClose} wide>
      <ErrorNotice error={q.error ?? users.error ?? save.error} />
      {q.isPending ? (
        <Spinner label="Loading grants…" />
      ) : (
        <>
          {list.length === 0 ? <Notice kind="info">No grants: only administrators can open this page.</Notice> : null}
          <table className="grid" aria-label="Grants">
            <tbody>
              {list.map((g, i) => (
                <tr key={i}>
                  <td>
                    <SelectField
                      label={`User of grant ${i + 1}`}
                      value={g.userId === null ? 'all' : String(g.userId)}
                      onChange={(e) => set(i, { userId: e.target.value === 'all' ? null : Number(e.target.value) })}
                      options={g.userId !== null && !userOptions.some((o) => o[0] === String(g.userId)) ? [...userOptions, [String(g.userId), g.username ?? `#${g.userId}`]] : userOptions}
                    />
                  </td>
                  <td>
                    <SelectField
                      label={`Level of grant ${i + 1}`}
                      value={g.level}
                      onChange={(e) => set(i, { level: e.target.value as Grant['level'] })}
                      options={[
                        ['view', 'May open it'],
                        ['operate', 'May also use its controls'],
                      ]}
                    />
                  </td>
                  <td className="col-actions">
                    <button type="button" className="btn btn--small" onClick={() => setEdited(list.filter((_, j) => j !== i))}>
                      Remove
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <button type="button" className="btn btn--small" disabled={list.length >= MAX_GRANTS} onClick={() => setEdited([...list, { userId: null, level: 'view' }])}>
            Add a grant
          </button>
        </>
      )}
      <div className="form__actions">
        <button type="button" className="btn" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn btn--primary" disabled={save.isPending || q.isPending} onClick={() => save.mutate()}>
          Save access
        </button>
      </div>
    </Dialog>
  );
}

// Field of a rotation refusal ("entries[2].seconds") as its row and key.
export function rotationField(err: unknown): { row: number; key: string } | null {
  if (!(err instanceof ApiError) || !err.field) return null;
  const m = /^entries\[(\d+)\]\.(seconds|pageId)$/.exec(err.field);
  return m ? { row: Number(m[1]), key: m[2] } : null;
}

export function KioskRotations() {
  const { api } = useShell();
  const users = useQuery({ queryKey: ['library-users'], queryFn: ({ signal }) => libraryApi.users(api, signal) });
  const [user, setUser] = useState('');
  const kiosks = (users.data ?? []).filter((u) => u.isKiosk);
  return (
    <div>
      <PageHead title="Kiosk rotations" meta="The screens a wall-screen account shows one after another, each for 5 to 3600 seconds." />
      <ErrorNotice error={users.error} />
      {users.isPending ? (
        <Spinner label="Loading users…" />
      ) : kiosks.length === 0 ? (
        <Notice kind="info">No kiosk accounts. Create one under Users with “Kiosk” set.</Notice>
      ) : (
        <SelectField
          label="Kiosk account"
          value={user}
          onChange={(e) => setUser(e.target.value)}
          options={[['', 'Choose an account'], ...kiosks.map((u): [string, string] => [String(u.id), u.username])]}
        />
      )}
      {user ? <RotationEditor key={user} userId={Number(user)} /> : null}
    </div>
  );
}

function RotationEditor({ userId }: { userId: number }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const pages = usePages();
  const q = useQuery({ queryKey: ['library-rotation', userId], queryFn: ({ signal }) => libraryApi.rotation(api, userId, signal) });
  const [edited, setEdited] = useState<{ pageId: string; seconds: string }[] | null>(null);
  const [saved, setSaved] = useState(false);
  const stored = useMemo(() => (q.data ?? []).map((e) => ({ pageId: e.pageId, seconds: String(e.seconds) })), [q.data]);
  const rows = edited ?? stored;
  // The steps the last save sent: its refusal names a step by its place among them.
  const [sent, setSent] = useState<typeof rows>([]);
  const save = useMutation({
    mutationFn: () => libraryApi.putRotation(api, userId, rows.map((r): RotationEntry => ({ pageId: r.pageId, seconds: Number(r.seconds) }))),
    onSuccess: (r) => {
      qc.setQueryData(['library-rotation', userId], r);
      setEdited(null);
      setSaved(true);
    },
  });
  const change = (next: typeof rows) => {
    setSaved(false);
    setEdited(next);
  };
  const refused = rotationField(save.error);
  const bad = refused && sent[refused.row] ? { row: rowKey(sent[refused.row]), key: refused.key } : null;
  const screens = (pages.data ?? []).filter((p) => p.kind === 'page');
  if (q.isPending) return <Spinner label="Loading the rotation…" />;
  return (
    <section aria-label="Rotation">
      <ErrorNotice error={q.error ?? (bad ? null : save.error)} />
      {saved ? <Notice kind="info">The rotation is saved.</Notice> : null}
      {rows.length === 0 ? <Notice kind="info">No screens in this rotation.</Notice> : null}
      <table className="grid" aria-label="Rotation steps">
        <tbody>
          {rows.map((r, i) => (
            <tr key={rowKey(r)}>
              <td>
                <SelectField
                  label={`Screen ${i + 1}`}
                  value={r.pageId}
                  onChange={(e) => change(rows.map((x, j) => (j === i ? { ...x, pageId: e.target.value } : x)))}
                  options={[['', 'Choose a screen'], ...screens.map((p): [string, string] => [p.publicId, p.name])]}
                  error={bad?.row === rowKey(r) && bad.key === 'pageId' ? (save.error as Error).message : undefined}
                />
              </td>
              <td>
                <Field
                  label={`Seconds for screen ${i + 1}`}
                  inputMode="numeric"
                  value={r.seconds}
                  onChange={(e) => change(rows.map((x, j) => (j === i ? { ...x, seconds: e.target.value } : x)))}
                  error={bad?.row === rowKey(r) && bad.key === 'seconds' ? (save.error as Error).message : undefined}
                />
              </td>
              <td className="col-actions">
                <button
                  type="button"
                  className="btn btn--small"
                  aria-label={`Move screen ${i + 1} up`}
                  disabled={i === 0}
                  onClick={() => change(rows.map((x, j) => (j === i - 1 ? rows[i] : j === i ? rows[i - 1] : x)))}
                >
                  ↑
                </button>
                <button type="button" className="btn btn--small" onClick={() => change(rows.filter((_, j) => j !== i))}>
                  Remove
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div className="form__actions">
        <button type="button" className="btn" disabled={rows.length >= MAX_ROTATION} onClick={() => change([...rows, { pageId: '', seconds: '30' }])}>
          Add a screen
        </button>
        <button
          type="button"
          className="btn btn--primary"
          disabled={save.isPending}
          onClick={() => {
            setSent(rows);
            save.mutate();
          }}
        >
          Save rotation
        </button>
      </div>
    </section>
  );
}
