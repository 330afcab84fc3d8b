// Pages shown as operators would see them, drawn by the runtime's renderer without live
// values and without actions: a published version, the draft as another user, a symbol.
import { useQuery } from '@tanstack/react-query';
import { useMemo, useState } from 'react';
import { ValueStore } from '../../live/store';
import type { Canvas, Component, Level, PageDocument, SymbolDocument } from '../../runtime/document';
import { PageCanvas, RuntimeProvider, type PageRuntime } from '../../runtime/Renderer';
import '../../runtime/runtime.css';
import { useShell } from '../../shell/context';
import { ErrorNotice, Notice, SelectField, Spinner } from '../../ui/controls';
import { CloseRow, Dialog } from '../../ui/dialog';
import { libraryApi } from './api';

// Symbol instances of a document, at most `max`, as "publicId@version" keys.
export function symbolRefs(list: (Component | null)[] | undefined, max = 50, depth = 0, out = new Set<string>()): string[] {
  if (!Array.isArray(list) || depth > 16) return [...out];
  for (const c of list) {
    if (out.size >= max) break;
    if (!c || typeof c !== 'object') continue;
    if (c.type === 'symbol' && typeof c.symbolId === 'string' && c.symbolId) out.add(`${c.symbolId}@${Number(c.symbolVersion) || 0}`);
    symbolRefs(c.children, max, depth + 1, out);
  }
  return [...out];
}

function staticRuntime(level: Level, symbols: Record<string, SymbolDocument>): PageRuntime {
  return {
    scope: { store: new ValueStore(), connected: false, params: {}, tagId: () => undefined },
    link: null,
    level,
    pageId: '',
    units: {},
    limits: {},
    symbols,
    run: () => {},
    press: () => () => {},
    frame: null,
  };
}

export function StaticPage({
  canvas,
  components,
  label,
  level = 'view',
  symbols = {},
}: {
  canvas: Canvas;
  components: (Component | null)[];
  label: string;
  level?: Level;
  symbols?: Record<string, SymbolDocument>;
}) {
  const rt = useMemo(() => staticRuntime(level, symbols), [level, symbols]);
  return (
    <div className="lib-preview">
      <RuntimeProvider value={rt}>
        <PageCanvas canvas={canvas} components={components} label={label} />
      </RuntimeProvider>
    </div>
  );
}

function isPageDoc(v: unknown): v is PageDocument {
  return !!v && typeof v === 'object' && !!(v as PageDocument).canvas && Array.isArray((v as PageDocument).components);
}

// A stored version of a page; the symbol versions it pinned are read from the runtime.
export function VersionPreview({ pageId, version, onClose }: { pageId: number; version: number; onClose(): void }) {
  const { api } = useShell();
  const q = useQuery({
    queryKey: ['designer-version-doc', pageId, version],
    queryFn: async ({ signal }) => {
      const doc = await libraryApi.versionDocument(api, pageId, version, signal);
      const symbols: Record<string, SymbolDocument> = {};
      if (isPageDoc(doc)) {
        await Promise.all(
          symbolRefs(doc.components).map(async (key) => {
            const [id, v] = key.split('@');
            try {
              symbols[key] = await api.get<SymbolDocument>(`/app/symbols/${encodeURIComponent(id)}/${v}`, { signal });
            } catch {
              // A symbol version gone since is drawn as unavailable.
            }
          }),
        );
      }
      return { doc, symbols };
    },
  });
  return (
    <Dialog title={`Version ${version}`} onClose={onClose} wide>
      <ErrorNotice error={q.error} />
      {q.isPending ? (
        <Spinner label="Loading the version…" />
      ) : q.data && isPageDoc(q.data.doc) ? (
        <StaticPage canvas={q.data.doc.canvas} components={q.data.doc.components} label={`Version ${version}`} symbols={q.data.symbols} />
      ) : q.data ? (
        <Notice kind="error">This version's document cannot be drawn.</Notice>
      ) : null}
      <CloseRow onClose={onClose} />
    </Dialog>
  );
}

const LEVEL_TEXT: Record<Level, string> = {
  operate: 'can open this page and use its controls',
  view: 'can open this page but not use its controls',
  none: 'cannot open this page',
};

// The draft resolved as the runtime resolves it, with the level the chosen user has on
// the published page.
export function UserPreview({ pageId, onClose }: { pageId: number; onClose(): void }) {
  const { api } = useShell();
  const [user, setUser] = useState('');
  const users = useQuery({ queryKey: ['library-users'], queryFn: ({ signal }) => libraryApi.users(api, signal) });
  const asUser = user === '' ? null : Number(user);
  const q = useQuery({
    queryKey: ['designer-preview', pageId, asUser],
    queryFn: ({ signal }) => libraryApi.previewPage(api, pageId, asUser, signal),
  });
  const name = users.data?.find((u) => u.id === asUser)?.username ?? '';
  return (
    <Dialog title="Preview" onClose={onClose} wide>
      <ErrorNotice error={users.error ?? q.error} />
      <SelectField
        label="Show as"
        value={user}
        onChange={(e) => setUser(e.target.value)}
        options={[['', 'Myself'], ...(users.data ?? []).map((u): [string, string] => [String(u.id), u.displayName ? `${u.username} (${u.displayName})` : u.username])]}
      />
      {q.isPending ? (
        <Spinner label="Loading the preview…" />
      ) : q.data ? (
        <>
          {asUser !== null ? (
            <Notice kind={q.data.level === 'none' ? 'warning' : 'info'}>
              {name || 'This user'} {LEVEL_TEXT[q.data.level] ?? q.data.level}
              {q.data.level === 'none' ? ' (access is judged on the published page and its grants).' : '.'}
            </Notice>
          ) : null}
          {isPageDoc(q.data.document) ? (
            <StaticPage canvas={q.data.document.canvas} components={q.data.document.components} label="Preview" level={q.data.level} symbols={q.data.symbols ?? {}} />
          ) : (
            <Notice kind="error">The draft cannot be drawn.</Notice>
          )}
        </>
      ) : null}
      <CloseRow onClose={onClose} />
    </Dialog>
  );
}
