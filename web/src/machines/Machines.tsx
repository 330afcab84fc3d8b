// Administrators: "Devices & tags": the lines with their machines and each machine's live
// state; new machines and lines; switching on and off, retrying and deleting, with the
// server's refusals in its words.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState, type FormEvent } from 'react';
import { Link, useSearchParams } from 'react-router';
import { ApiError, fieldErrors } from '../api/client';
import { machinesApi, type Machine } from '../api/machines';
import { machineErrorText, machineStateLabel, plural } from '../format';
import { machineTree } from './tree';
import { CloseRow, Dialog } from '../ui/dialog';
import { EmptyState, FormActions, ListStatus, ListTable, type Column } from '../ui/list';
import { ErrorNotice, Field, Notice, PageHead } from '../ui/controls';
import { formatInstant } from '../alarms/AlarmList';
import { useProtocols } from './hooks';
import { useShell } from '../shell/context';
import { MachineDialog } from './MachineForm';
import { SimulatedMachineDialog } from './SimulatedMachine';

export const MACHINES_REFRESH_MS = 5000;

// Protocols by the names people know them by; an unknown one by its id.
const machineColumns = (protocolName: (id: string) => string): Column<Machine>[] => [
  {
    header: 'Machine',
    cell: (m) => (
      <>
        <Link to={`/admin/machines/${m.id}`}>{m.name}</Link>
        {m.simulated ? <span className="muted small"> simulated</span> : null}
        {m.internal ? <span className="muted small"> internal</span> : null}
      </>
    ),
  },
  {
    header: 'State',
    cell: (m) => (
      <>
        <span className={`state state--${m.status}`} data-state={m.status}>
          <span className="state__dot" aria-hidden="true" />
          {machineStateLabel(m.status)}
        </span>
        {m.errorCode && m.status !== 'online' ? (
          <div className="small bad" title={m.errorCode}>
            {machineErrorText(m.errorCode)}
          </div>
        ) : null}
      </>
    ),
  },
  { header: 'Protocol', cell: (m) => protocolName(m.protocol) },
  { header: 'Address', className: 'mono small', cell: (m) => (m.ip ? `${m.ip}:${m.port}` : m.settings?.endpoint ?? m.settings?.serialPort ?? '—') },
  { header: 'Tags', num: true, cell: (m) => m.tagCount ?? m.groups?.reduce((n, g) => n + g.tags.length, 0) ?? 0 },
  {
    header: 'Last answer',
    className: 'small mono',
    cell: (m) => (
      <>
        {formatInstant(m.lastSeen)}
        {m.latencyMs ? <span className="muted"> · {m.latencyMs} ms</span> : null}
      </>
    ),
  },
];

export function Machines() {
  const { api } = useShell();
  const qc = useQueryClient();
  const machines = useQuery({ queryKey: ['machines'], queryFn: () => machinesApi.list(api), refetchInterval: MACHINES_REFRESH_MS });
  const lines = useQuery({ queryKey: ['lines'], queryFn: () => machinesApi.lines(api) });
  const protocols = useProtocols(api);
  const columns = machineColumns((id) => protocols.data?.find((p) => p.id === id)?.name ?? id);
  // Links from elsewhere (the empty start screen) open the new machine's form or the demo
  // plant's question at once.
  const [params, setParams] = useSearchParams();
  const [creating, setCreating] = useState(() => params.get('new') === 'machine');
  const [simulating, setSimulating] = useState(false);
  const [newLine, setNewLine] = useState(false);
  const [deleting, setDeleting] = useState<Machine | null>(null);
  const [demo, setDemo] = useState<'load' | 'remove' | null>(() => (params.get('demo') === 'load' ? 'load' : null));
  useEffect(() => {
    if (params.has('new') || params.has('demo')) setParams({}, { replace: true });
  }, [params, setParams]);
  const demoStatus = useQuery({ queryKey: ['demo-plant'], queryFn: () => machinesApi.demoPlant(api) });
  const act = useMutation({
    mutationFn: ({ m, what }: { m: Machine; what: 'enable' | 'disable' | 'retry' }) =>
      what === 'retry' ? machinesApi.retry(api, m.id) : machinesApi.setEnabled(api, m.id, what === 'enable').then(() => undefined),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['machines'] }),
  });
  const tree = machineTree(lines.data ?? [], machines.data ?? []);

  return (
    <div className="page">
      <PageHead title="Devices & tags" meta={machines.data ? plural(machines.data.length, 'machine') : undefined}>
        <Link className="btn" to="/admin/machines/discover">
          Find devices
        </Link>
        {demoStatus.data?.loaded ? (
          <>
            {demoStatus.data.plant?.pageSlug ? (
              <Link className="btn" to={`/app/${encodeURIComponent(demoStatus.data.plant.pageSlug)}`}>
                Open the demo screen
              </Link>
            ) : null}
            <button type="button" className="btn" onClick={() => setDemo('remove')}>
              Remove demo plant
            </button>
          </>
        ) : demoStatus.data?.available ? (
          <button type="button" className="btn" onClick={() => setDemo('load')}>
            Load demo plant
          </button>
        ) : null}
        <button type="button" className="btn" onClick={() => setNewLine(true)}>
          New line
        </button>
        <button type="button" className="btn" onClick={() => setSimulating(true)}>
          Simulated or internal machine
        </button>
        <button type="button" className="btn btn--primary" onClick={() => setCreating(true)}>
          New machine
        </button>
      </PageHead>
      <ListStatus pending={machines.isPending} errors={[machines.error, lines.error, act.error]} />
      {machines.data && machines.data.length === 0 ? <EmptyState title="No machines yet" text="Add the first machine: its protocol, its address, then its tags." /> : null}
      {tree.map((line) => (
        <section key={line.id ?? 'none'} className="card" aria-label={`Line ${line.name}`}>
          <h3 className="card__title">
            {line.name} <span className="muted small">{plural(line.machines.length, 'machine')}</span>
          </h3>
          {line.machines.length === 0 ? <p className="muted">No machine on this line.</p> : null}
          {line.machines.length > 0 ? (
            <ListTable
              wrap={false}
              rows={line.machines}
              columns={columns}
              rowKey={(m) => m.id}
              rowData={(m) => ({ 'data-machine-name': m.name })}
              actions={(m) => (
                <>
                  <button type="button" className="btn btn--small" disabled={act.isPending} onClick={() => act.mutate({ m, what: m.enabled ? 'disable' : 'enable' })}>
                    {m.enabled ? 'Disable' : 'Enable'}
                  </button>
                  {m.enabled && m.status !== 'online' ? (
                    <button type="button" className="btn btn--small btn--ghost" disabled={act.isPending} onClick={() => act.mutate({ m, what: 'retry' })}>
                      Retry now
                    </button>
                  ) : null}
                  <button type="button" className="btn btn--small btn--ghost" onClick={() => setDeleting(m)}>
                    Delete
                  </button>
                </>
              )}
            />
          ) : null}
        </section>
      ))}
      {creating ? <MachineDialog onClose={() => setCreating(false)} /> : null}
      {simulating ? <SimulatedMachineDialog onClose={() => setSimulating(false)} /> : null}
      {newLine ? <LineDialog onClose={() => setNewLine(false)} /> : null}
      {deleting ? <DeleteMachineDialog machine={deleting} onClose={() => setDeleting(null)} /> : null}
      {demo ? (
        <DemoPlantDialog
          action={demo}
          liveMachines={(machines.data ?? []).filter((m) => !m.simulated && !m.internal).map((m) => m.name)}
          onClose={() => setDemo(null)}
        />
      ) : null}
    </div>
  );
}

// Loading makes a line of three simulated machines with a data table, alarms, a daily
// report and a published screen; removal takes away exactly what the load made.
// The server loads it only where no real machine is set up, so on a live plant the dialog
// says so before anything is sent.
function DemoPlantDialog({ action, liveMachines, onClose }: { action: 'load' | 'remove'; liveMachines: string[]; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const run = useMutation({
    mutationFn: () => (action === 'load' ? machinesApi.loadDemoPlant(api) : machinesApi.removeDemoPlant(api)),
    onSettled: () => {
      for (const key of ['demo-plant', 'machines', 'lines', 'plant']) void qc.invalidateQueries({ queryKey: [key] });
    },
    onSuccess: () => onClose(),
  });
  const loading = action === 'load';
  if (loading && liveMachines.length > 0) {
    return (
      <Dialog title="The demo plant is not for this server" onClose={onClose}>
        <p>
          This server has real machines ({liveMachines.slice(0, 5).join(', ')}
          {liveMachines.length > 5 ? ` and ${liveMachines.length - 5} more` : ''}), so the demo plant cannot be loaded: it would raise demo alarms, publish a
          demo screen to every user and schedule a demo report on a live plant. Load it on a trial or training server instead.
        </p>
        <CloseRow onClose={onClose} kind="primary" />
      </Dialog>
    );
  }
  return (
    <Dialog title={loading ? 'Load the demo plant?' : 'Remove the demo plant?'} onClose={onClose}>
      <ErrorNotice error={run.error} />
      {loading ? (
        <p>
          Adds the line Demo line with three simulated machines (a press, an oven and a compressor), the data table demo_plant_log, four alarms, the report Demo
          daily report and the screen /demo-plant, which every user may view. Nothing needs a PLC.
        </p>
      ) : (
        <p>Deletes the demo line, its machines, data table, alarms, report and screen. Parts someone already deleted are skipped.</p>
      )}
      <FormActions
        onCancel={onClose}
        label={loading ? 'Load demo plant' : 'Remove demo plant'}
        pending={run.isPending}
        pendingLabel={loading ? 'Loading…' : 'Removing…'}
        kind={loading ? 'primary' : 'danger'}
        onClick={() => run.mutate()}
      />
    </Dialog>
  );
}

function LineDialog({ onClose }: { onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [name, setName] = useState('');
  const save = useMutation({
    mutationFn: () => machinesApi.createLine(api, name.trim()),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['lines'] });
      onClose();
    },
  });
  const fe = fieldErrors(save.error);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate();
  };
  return (
    <Dialog title="New line" onClose={onClose}>
      <form onSubmit={submit} noValidate>
        {save.error && !fe.name ? <Notice kind="error">{(save.error as ApiError).message}</Notice> : null}
        <Field label="Name" value={name} onChange={(e) => setName(e.target.value)} error={fe.name} autoFocus />
        <FormActions onCancel={onClose} label="Create line" pending={save.isPending} />
      </form>
    </Dialog>
  );
}

function DeleteMachineDialog({ machine, onClose }: { machine: Machine; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [logged, setLogged] = useState<string | null>(null);
  const del = useMutation({
    mutationFn: (detach: boolean) => machinesApi.remove(api, machine.id, detach),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['machines'] });
      void qc.invalidateQueries({ queryKey: ['plant'] });
      onClose();
    },
    onError: (err) => {
      if (err instanceof ApiError && err.code === 'TAG_IN_USE') setLogged(err.message);
    },
  });
  const other = del.error && !(del.error instanceof ApiError && del.error.code === 'TAG_IN_USE') ? del.error : null;
  return (
    <Dialog title={`Delete ${machine.name}?`} onClose={onClose}>
      <ErrorNotice error={other} />
      {logged ? (
        <Notice kind="warning">
          {logged} Deleting anyway takes the tags out of those tables; their stored values stay.
        </Notice>
      ) : (
        <p>The machine and its tags are removed. Polling stops at once.</p>
      )}
      <FormActions onCancel={onClose} label={logged ? 'Delete and detach from tables' : 'Delete'} pending={del.isPending} kind="danger" onClick={() => del.mutate(logged !== null)} />
    </Dialog>
  );
}
