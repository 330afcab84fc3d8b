// One page answer drawn with its own scope: the tag map of the page (and of the machine a
// machine parameter names), its parameters, the caller's level and its actions.
import { useQuery } from '@tanstack/react-query';
import { useMemo, useState, type ReactNode } from 'react';
import { useShell } from '../shell/context';
import { pressAction, runAction, type ActionDeps } from './actions';
import { runtimeApi } from './api';
import type { Scope } from './bind';
import type { AppPage, PageDocument, Parameter } from './document';
import type { Scalar } from './expr';
import type { RuntimeLink } from './link';
import { PageCanvas, RuntimeProvider, type FrameInfo, type PageRuntime } from './Renderer';

export type Hooks = Omit<ActionDeps, 'pageId' | 'level' | 'scope' | 'setParam'>;

// Parameter values: the document's defaults, overridden by what the address or the
// navigation passed (only for parameters the document declares).
export function pageParams(doc: PageDocument | undefined, given: Record<string, unknown>): Record<string, Scalar> {
  const out: Record<string, Scalar> = {};
  const list: Parameter[] = Array.isArray(doc?.parameters) ? doc!.parameters : [];
  for (const p of list) {
    if (!p || typeof p.name !== 'string') continue;
    out[p.name] = coerce(p, given[p.name]);
  }
  return out;
}

// Values from an address arrive as text: numbers and booleans take their own type.
function coerce(p: Parameter, v: unknown): Scalar {
  if (v === undefined || (v !== null && typeof v === 'object')) return p.default ?? null;
  if (typeof v !== 'string') return v as Scalar;
  if (p.type === 'number') return v.trim() !== '' && Number.isFinite(Number(v)) ? Number(v) : p.default ?? null;
  if (p.type === 'boolean') return v === 'true' ? true : v === 'false' ? false : p.default ?? null;
  return v;
}

export function machineParam(doc: PageDocument | undefined): string {
  const p = (doc?.parameters ?? []).find((x) => x && x.type === 'machine');
  return p?.name ?? '';
}

export interface PageViewProps {
  page: AppPage;
  params: Record<string, unknown>;
  link: RuntimeLink | null;
  frame: FrameInfo | null;
  hooks: Hooks;
  // Whether the live channel is open: values shown while it is not count as offline.
  connected?: boolean;
  embed?: (pageId: string, params: Record<string, unknown>) => ReactNode;
}

export function PageView({ page, params, link, frame, hooks, connected, embed }: PageViewProps) {
  const { api } = useShell();
  const doc = page.document;
  const [overrides, setOverrides] = useState<Record<string, Scalar>>({});
  const values = useMemo(() => ({ ...pageParams(doc, params), ...overrides }), [doc, params, overrides]);
  const mp = machineParam(doc);
  const machine = mp && typeof values[mp] === 'string' ? (values[mp] as string) : '';
  const mq = useQuery({
    queryKey: ['app-tagmap', machine.toLowerCase()],
    queryFn: ({ signal }) => runtimeApi.machineTags(api, machine, signal),
    enabled: machine !== '',
    staleTime: 60_000,
  });
  const isOpen = connected ?? false;
  const store = link?.store;
  const rt: PageRuntime | null = useMemo(() => {
    if (!store) return null;
    const map = page.tagMap ?? {};
    // The server resolves tag paths without regard to case; a document may spell a
    // path differently from the catalog.
    const lower = new Map(Object.entries(map).map(([k, v]) => [k.toLowerCase(), v]));
    const m = mq.data;
    const byMachine = m ? m.tags : {};
    const mname = m?.machine ?? '';
    const scope: Scope = {
      store,
      connected: isOpen,
      params: values,
      tagId: (path) => {
        const id = map[path] ?? lower.get(path.toLowerCase());
        if (id !== undefined) return id;
        if (mname) {
          const dot = path.indexOf('.');
          if (dot > 0 && path.slice(0, dot).toLowerCase() === mname.toLowerCase()) return byMachine[path.slice(dot + 1)];
        }
        return undefined;
      },
    };
    const deps: ActionDeps = {
      ...hooks,
      pageId: page.id,
      level: page.level,
      scope,
      setParam: (name, v) => setOverrides((o) => ({ ...o, [name]: v === null || ['string', 'number', 'boolean'].includes(typeof v) ? (v as Scalar) : null })),
    };
    return {
      scope,
      link,
      level: page.level,
      pageId: page.id,
      units: { ...(m?.units ?? {}), ...(page.units ?? {}) },
      limits: { ...(m?.limits ?? {}), ...(page.limits ?? {}) },
      symbols: page.symbols ?? {},
      run: (a, c, v) => runAction(deps, a, c, v),
      press: (a, c) => pressAction(deps, a, c),
      frame,
      embed,
    };
  }, [store, page, mq.data, isOpen, values, hooks, link, frame, embed]);
  if (!rt || !doc || typeof doc !== 'object' || !doc.canvas) {
    return <div className="rt-empty">This page cannot be drawn.</div>;
  }
  return (
    <RuntimeProvider value={rt}>
      <PageCanvas canvas={doc.canvas} components={doc.components} label={page.name} />
    </RuntimeProvider>
  );
}
