// Live values: every machine with its state and its tags' value, unit, quality and time.
// The list of machines and tags (and the machine states, which the live channel does not
// carry) comes from the HTTP snapshot, refreshed in the background; values arrive over
// the live channel into the value store, and each row follows only its own tag.
import { memo, useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useQuery } from '@tanstack/react-query';
import { Link } from 'react-router';
import { ApiError, type ApiClient } from '../api/client';
import type { LiveSnapshot, MachineStatus } from '../api/types';
import { formatTime, formatValue, machineStateLabel, QUALITY_LABEL } from '../format';
import { useTagValue } from './hooks';
import type { TagValue, ValueStore } from './store';
import { Notice, Spinner } from '../ui/controls';
import { SpacerRow, useWindowedRows } from '../ui/virtual';
import { TestWriteDialog, type TestWriteTag } from '../writes/TestWrite';
import { useTagFacts } from '../machines/hooks';
import { machinesApi } from '../api/machines';
import { isAdmin, useShell } from '../shell/context';

export interface TagMeta {
  id: number;
  name: string;
  unit: string;
}

export interface MachineView {
  name: string;
  status: MachineStatus | null;
  tags: TagMeta[];
}

export const SNAPSHOT_REFRESH_MS = 5000;

// Builds the machine list from a snapshot, keeping the objects of `prev` that did not
// change so that memoised rows and cards skip their render.
export function buildMachines(snap: LiveSnapshot, prev: readonly MachineView[]): MachineView[] {
  const prevByName = new Map(prev.map((m) => [m.name, m]));
  const tagsByMachine = new Map<string, TagMeta[]>();
  for (const v of snap.values ?? []) {
    let list = tagsByMachine.get(v.machine);
    if (!list) {
      list = [];
      tagsByMachine.set(v.machine, list);
    }
    list.push({ id: v.tagId, name: v.tag, unit: v.u ?? '' });
  }
  const names: string[] = [];
  const statusByName = new Map<string, MachineStatus>();
  for (const s of snap.machines ?? []) {
    statusByName.set(s.machine, s);
    names.push(s.machine);
  }
  // Tags of machines without a status (system values) follow the machines, by name.
  const extra = [...tagsByMachine.keys()].filter((n) => !statusByName.has(n)).sort();
  names.push(...extra);

  return names.map((name) => {
    const old = prevByName.get(name);
    const tags = (tagsByMachine.get(name) ?? []).sort((a, b) => a.id - b.id);
    const oldTags = old ? new Map(old.tags.map((t) => [t.id, t])) : null;
    const merged = tags.map((t) => {
      const o = oldTags?.get(t.id);
      return o && o.name === t.name && o.unit === t.unit ? o : t;
    });
    const sameTags = old !== undefined && old.tags.length === merged.length && merged.every((t, i) => t === old.tags[i]);
    const status = statusByName.get(name) ?? null;
    const sameStatus = old !== undefined && sameMachineStatus(old.status, status);
    if (old && sameTags && sameStatus) return old;
    return { name, status: sameStatus && old ? old.status : status, tags: sameTags && old ? old.tags : merged };
  });
}

function sameMachineStatus(a: MachineStatus | null, b: MachineStatus | null): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  return (
    a.status === b.status &&
    a.lastSeen === b.lastSeen &&
    a.errorCode === b.errorCode &&
    a.errorMessage === b.errorMessage &&
    a.latencyMs === b.latencyMs
  );
}

function tagIds(ms: readonly MachineView[]): number[] {
  const ids: number[] = [];
  for (const m of ms) for (const t of m.tags) ids.push(t.id);
  return ids.sort((a, b) => a - b);
}

interface Props {
  api: ApiClient;
  store: ValueStore;
  subscribe: (ids: number[]) => void;
  refreshMs?: number;
  // Whether a test write can reach the tag; without it every tag offers one.
  canWrite?: (tagId: number) => boolean;
  // What a person who may set up machines can do while there are none.
  firstSteps?: ReactNode;
}

// The administrators' start screen: Write… only on the tags a write can reach.
export function LiveValues(props: Omit<Props, 'canWrite' | 'firstSteps'>) {
  const { canWrite } = useTagFacts();
  const { me } = useShell();
  return <LiveView {...props} canWrite={canWrite} firstSteps={isAdmin(me) ? <FirstSteps /> : undefined} />;
}

// A fresh server's ways to its first machine: Devices & tags with the new machine's form,
// or with the demo plant's question where the built-in simulator can run it.
function FirstSteps() {
  const { api } = useShell();
  const demo = useQuery({ queryKey: ['demo-plant'], queryFn: () => machinesApi.demoPlant(api) });
  return (
    <div className="empty__actions">
      <Link className="btn btn--primary" to="/admin/machines?new=machine">
        Add a machine
      </Link>
      {demo.data?.available && !demo.data.loaded ? (
        <Link className="btn" to="/admin/machines?demo=load">
          Load the demo plant
        </Link>
      ) : null}
    </div>
  );
}

export function LiveView({ api, store, subscribe, refreshMs = SNAPSHOT_REFRESH_MS, canWrite, firstSteps }: Props) {
  const [machines, setMachines] = useState<MachineView[] | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const machinesRef = useRef<MachineView[]>([]);
  const idsKey = useRef('');
  const [writing, setWriting] = useState<TestWriteTag | null>(null);
  const onWrite = useCallback((t: TestWriteTag) => setWriting(t), []);

  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ctl = new AbortController();

    async function load() {
      try {
        // A background refresh: it must not count as the person's activity.
        const snap = await api.liveSnapshot({ signal: ctl.signal });
        if (stopped) return;
        const next = buildMachines(snap, machinesRef.current);
        machinesRef.current = next;
        const seed: [number, TagValue][] = (snap.values ?? []).map((v) => [v.tagId, { v: v.v, q: v.q, ts: v.ts }]);
        store.seed(seed);
        const ids = tagIds(next);
        const key = ids.join(',');
        if (key !== idsKey.current) {
          idsKey.current = key;
          subscribe(ids);
        }
        setMachines(next);
        setError(null);
      } catch (err) {
        if (stopped) return;
        if (err instanceof ApiError) setError(err);
        else if ((err as { name?: string })?.name !== 'AbortError') setError(new ApiError(0, 'CLIENT', String(err)));
      }
      if (!stopped) timer = setTimeout(load, refreshMs);
    }
    void load();
    return () => {
      stopped = true;
      ctl.abort();
      if (timer) clearTimeout(timer);
    };
  }, [api, store, subscribe, refreshMs]);

  if (machines === null) {
    if (error) {
      return (
        <div className="page">
          <h2 className="page__title">Live values</h2>
          <Notice kind={error.status === 403 ? 'info' : 'error'}>
            <strong>Live values are not available.</strong> {error.message}
          </Notice>
        </div>
      );
    }
    return (
      <div className="page">
        <Spinner label="Loading live values…" />
      </div>
    );
  }

  const tagCount = machines.reduce((n, m) => n + m.tags.length, 0);
  const offline = machines.filter((m) => m.status?.status === 'offline').length;

  return (
    <div className="page">
      <div className="page__head">
        <h2 className="page__title">Live values</h2>
        <div className="page__meta">
          {machines.length} {machines.length === 1 ? 'machine' : 'machines'} · {tagCount} {tagCount === 1 ? 'tag' : 'tags'}
          {offline > 0 ? <span className="meta-alert"> · {offline} offline</span> : null}
        </div>
      </div>
      {error ? <Notice kind="warning">Refreshing the machine list failed: {error.message}</Notice> : null}
      {machines.length === 0 ? (
        <div className="empty">
          <h3>No machines yet</h3>
          <p>Machines and their tags appear here as soon as they are configured and polled.</p>
          {firstSteps}
        </div>
      ) : (
        <div className="machines">
          {machines.map((m) => (
            <MachineCard key={m.name} machine={m} store={store} onWrite={onWrite} canWrite={canWrite} />
          ))}
        </div>
      )}
      {writing ? <TestWriteDialog api={api} tag={writing} onClose={() => setWriting(null)} /> : null}
    </div>
  );
}

const MachineCard = memo(function MachineCard({
  machine,
  store,
  onWrite,
  canWrite,
}: {
  machine: MachineView;
  store: ValueStore;
  onWrite?: (t: TestWriteTag) => void;
  canWrite?: (tagId: number) => boolean;
}) {
  const st = machine.status;
  const state = st?.status ?? 'unknown';
  return (
    <section className="machine" aria-label={machine.name} data-machine={machine.name}>
      <header className="machine__head">
        <h3 className="machine__name">{machine.name}</h3>
        {st ? (
          <span className={`state state--${state}`} data-state={state}>
            <span className="state__dot" aria-hidden="true" />
            {machineStateLabel(state)}
          </span>
        ) : null}
      </header>
      {st && (st.errorMessage || st.errorCode) && state !== 'online' ? (
        <p className="machine__error">
          {st.errorMessage || st.errorCode}
          {st.errorMessage && st.errorCode ? <span className="machine__code"> ({st.errorCode})</span> : null}
        </p>
      ) : null}
      {st ? (
        <p className="machine__seen">
          Last answer {formatTime(st.lastSeen)}
          {st.status === 'online' && st.latencyMs ? ` · ${st.latencyMs} ms` : ''}
        </p>
      ) : null}
      {machine.tags.length === 0 ? (
        <p className="machine__empty">No tag values yet.</p>
      ) : (
        <table className={onWrite ? 'tags tags--write' : 'tags'}>
          <thead>
            <tr>
              <th scope="col">Tag</th>
              <th scope="col" className="num">
                Value
              </th>
              <th scope="col" className="col-unit">
                Unit
              </th>
              <th scope="col">Quality</th>
              <th scope="col" className="col-time">
                Updated
              </th>
              {onWrite ? (
                <th scope="col" className="tag__write">
                  <span className="sr-only">Test write</span>
                </th>
              ) : null}
            </tr>
          </thead>
          <TagRows tags={machine.tags} store={store} machine={machine.name} machineId={st?.machineId} onWrite={onWrite} canWrite={canWrite} />
        </table>
      )}
    </section>
  );
});

// A machine can carry thousands of tags: only the rows near the screen are drawn, and
// only those listen to the value store.
function TagRows({ tags, store, machine, machineId, onWrite, canWrite }: { tags: TagMeta[]; store: ValueStore; machine: string; machineId?: number; onWrite?: (t: TestWriteTag) => void; canWrite?: (tagId: number) => boolean }) {
  const w = useWindowedRows(tags.length);
  const columns = onWrite ? 6 : 5;
  return (
    <tbody ref={w.ref}>
      <SpacerRow height={w.padTop} columns={columns} />
      {tags.slice(w.start, w.end).map((t) => (
        <TagRow key={t.id} tag={t} store={store} machine={machine} machineId={machineId} onWrite={onWrite} writable={!canWrite || canWrite(t.id)} />
      ))}
      <SpacerRow height={w.padBottom} columns={columns} />
    </tbody>
  );
}

export const TagRow = memo(function TagRow({
  tag,
  store,
  machine,
  machineId,
  onWrite,
  writable = true,
}: {
  tag: TagMeta;
  store: ValueStore;
  machine?: string;
  machineId?: number;
  onWrite?: (t: TestWriteTag) => void;
  // A read-only tag keeps its cell without the button.
  writable?: boolean;
}) {
  const val = useTagValue(store, tag.id);
  const q = val?.q;
  return (
    <tr data-tag-id={tag.id} className={q && q !== 'good' ? `row--${q}` : undefined}>
      <th scope="row" className="tag__name">
        {tag.name}
      </th>
      <td className="num tag__value">
        {formatValue(val?.v)}
        {tag.unit ? <span className="tag__inline-unit"> {tag.unit}</span> : null}
      </td>
      <td className="col-unit tag__unit">{tag.unit}</td>
      <td>
        {q ? (
          <span className={`quality quality--${q}`}>{QUALITY_LABEL[q]}</span>
        ) : (
          <span className="quality quality--none">—</span>
        )}
      </td>
      <td className="col-time tag__time">{formatTime(val?.ts)}</td>
      {onWrite ? (
        <td className="tag__write">
          {writable ? (
            <button
              type="button"
              className="btn btn--small btn--ghost"
              aria-label={`Test write ${tag.name}`}
              onClick={() => onWrite({ id: tag.id, name: tag.name, unit: tag.unit, machine: machine ?? '', machineId })}
            >
              Write…
            </button>
          ) : (
            <span className="muted small" title="Read only: the tag is not writable or its machine is disabled">
              read only
            </span>
          )}
        </td>
      ) : null}
    </tr>
  );
});
