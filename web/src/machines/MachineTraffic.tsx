// A polled machine's driver traffic: the counters since polling started and, while a
// capture runs (five minutes at most), every request and reply, read on from the last
// one seen.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { ApiError, type ApiClient } from '../api/client';
import { ErrorNotice, Notice } from '../ui/controls';
import { ListTable, type Column } from '../ui/list';
import { formatInstant } from '../alarms/AlarmList';
import { useShell } from '../shell/context';

export interface TrafficStats {
  since: string;
  requests: number;
  writes: number;
  errors: number;
  errorCodes?: Record<string, number> | null;
  lastMs: number;
  avgMs: number;
  maxMs: number;
  itemsPerRead: number;
  capturing: boolean;
  captureUntil?: string;
}

export interface Exchange {
  seq: number;
  ts: string;
  op: string;
  request: string;
  reply?: string;
  error?: string;
  code?: string;
  ms: number;
}

// The tracer keeps the last 500 exchanges; the screen keeps no more.
export const MAX_EXCHANGES = 500;

export const trafficApi = {
  stats: (api: ApiClient, id: number) => api.get<TrafficStats>(`/admin/machines/${id}/diagnostics`),
  exchanges: (api: ApiClient, id: number, after: number) =>
    api.get<{ capturing: boolean; exchanges: Exchange[] | null }>(`/admin/machines/${id}/traffic?after=${after}`),
  capture: (api: ApiClient, id: number, on: boolean) => api.post<TrafficStats>(`/admin/machines/${id}/traffic`, { on }, { activity: true }),
};

// New exchanges after the kept ones, oldest first, at most the last MAX_EXCHANGES.
export function appendExchanges(kept: readonly Exchange[], next: readonly Exchange[]): Exchange[] {
  const last = kept.length ? kept[kept.length - 1].seq : 0;
  const out = kept.concat(next.filter((x) => x.seq > last));
  return out.length > MAX_EXCHANGES ? out.slice(out.length - MAX_EXCHANGES) : out;
}

export function MachineTraffic({ machineId }: { machineId: number }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const stats = useQuery({ queryKey: ['traffic', machineId], queryFn: () => trafficApi.stats(api, machineId), refetchInterval: 5000 });
  const [list, setList] = useState<Exchange[]>([]);
  const listRef = useRef<Exchange[]>([]);
  const capturing = stats.data?.capturing ?? false;
  const capture = useMutation({
    mutationFn: (on: boolean) => trafficApi.capture(api, machineId, on),
    onSuccess: (s) => {
      // Switching on or off clears what the tracer kept.
      listRef.current = [];
      setList([]);
      qc.setQueryData(['traffic', machineId], s);
    },
  });

  useEffect(() => {
    if (!capturing) return;
    let stop = false;
    const poll = async () => {
      try {
        const kept = listRef.current;
        const r = await trafficApi.exchanges(api, machineId, kept.length ? kept[kept.length - 1].seq : 0);
        if (stop) return;
        listRef.current = appendExchanges(listRef.current, r.exchanges ?? []);
        setList(listRef.current);
        if (!r.capturing) void qc.invalidateQueries({ queryKey: ['traffic', machineId] });
      } catch {
        // The counters' own refresh shows a failure.
      }
    };
    void poll();
    const t = setInterval(() => void poll(), 2000);
    return () => {
      stop = true;
      clearInterval(t);
    };
  }, [api, machineId, capturing, qc]);

  const notPolled = stats.error instanceof ApiError && stats.error.status === 404;
  const s = stats.data;
  return (
    <section className="card" aria-label="Traffic">
      <h3 className="card__title">Traffic</h3>
      {notPolled ? <Notice kind="info">{(stats.error as ApiError).message}</Notice> : <ErrorNotice error={stats.error} />}
      <ErrorNotice error={capture.error} />
      {s ? (
        <>
          <dl className="stats">
            <dt>Since</dt>
            <dd>{formatInstant(s.since)}</dd>
            <dt>Requests</dt>
            <dd>{s.requests}</dd>
            <dt>Writes</dt>
            <dd>{s.writes}</dd>
            <dt>Errors</dt>
            <dd>
              {s.errors}
              {s.errorCodes && Object.keys(s.errorCodes).length
                ? ` (${Object.entries(s.errorCodes)
                    .map(([c, n]) => `${c} ${n}`)
                    .join(', ')})`
                : ''}
            </dd>
            <dt>Answer time</dt>
            <dd>
              last {ms(s.lastMs)} · average {ms(s.avgMs)} · longest {ms(s.maxMs)}
            </dd>
            <dt>Values per read</dt>
            <dd>{s.itemsPerRead}</dd>
          </dl>
          <div className="row">
            <button type="button" className="btn btn--small" disabled={capture.isPending} onClick={() => capture.mutate(!capturing)}>
              {capturing ? 'Stop the capture' : 'Capture for 5 minutes'}
            </button>
            {capturing && s.captureUntil ? <span className="muted small">Capturing until {formatInstant(s.captureUntil)}</span> : null}
          </div>
          {list.length ? (
            <ListTable className="traffic" rows={list} rowKey={(x) => x.seq} rowClass={(x) => (x.error ? 'row--bad' : undefined)} columns={COLUMNS} />
          ) : capturing ? (
            <p className="muted">Waiting for the first exchange…</p>
          ) : null}
        </>
      ) : null}
    </section>
  );
}

const COLUMNS: Column<Exchange>[] = [
  { header: '#', cell: (x) => x.seq },
  { header: 'Time', cell: (x) => formatInstant(x.ts) },
  { header: 'Operation', cell: (x) => x.op },
  { header: 'Request', className: 'mono', cell: (x) => x.request },
  { header: 'Reply', className: 'mono', cell: (x) => (x.error ? `${x.code ? `${x.code}: ` : ''}${x.error}` : x.reply) },
  { header: 'ms', num: true, cell: (x) => x.ms },
];

// Answer times in whole milliseconds, with one decimal below 10 ms.
function ms(v: number): string {
  return `${v < 10 ? (Math.round(v * 10) / 10).toLocaleString() : Math.round(v).toLocaleString()} ms`;
}
