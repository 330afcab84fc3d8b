// The machine's own fields: name, line, protocol with that protocol's settings from the
// server's list, address, timing. Secrets show only whether they are set; an empty one
// keeps the stored value, unless the address changed ("Enter it again").
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { ApiError, fieldErrors } from '../api/client';
import { machinesApi, type Machine } from '../api/machines';
import { formToMachine, machineToForm, newMachineForm, type MachineForm } from './tree';
import { initialSettings, settingErrors } from './protocols';
import { ProtocolSettings } from './ProtocolSettings';
import { Dialog } from '../ui/dialog';
import { CheckField, ErrorNotice, Field, Notice, SelectField } from '../ui/controls';
import { connOf } from './commission';
import { newGroup } from './config';
import { ConnectionTest } from './ConnectionTest';
import { useProtocols } from './hooks';
import { useShell } from '../shell/context';

const MACHINE_FIELDS = ['name', 'lineId', 'protocol', 'ip', 'backupIp', 'port', 'unitId', 'scanMs', 'timeoutMs', 'description'];

export function MachineDialog({ machine, initial, onClose }: { machine?: Machine; initial?: Partial<MachineForm>; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const protocols = useProtocols(api);
  const lines = useQuery({ queryKey: ['lines'], queryFn: () => machinesApi.lines(api) });
  const [f, setF] = useState<MachineForm>(machine ? machineToForm(machine) : { ...newMachineForm(), ...initial });
  const [local, setLocal] = useState<Record<string, string>>({});
  const [warnings, setWarnings] = useState<string[]>([]);
  const proto = protocols.data?.find((p) => p.id === f.protocol);
  const save = useMutation({
    mutationFn: (body: NonNullable<ReturnType<typeof formToMachine>['machine']>) =>
      // The server stores no machine without a group: a new one starts with an empty first group.
      machine ? machinesApi.update(api, machine.id, body) : machinesApi.create(api, { ...body, groups: [newGroup(0, proto?.items ?? false)] }),
    onSuccess: (r) => {
      qc.setQueryData(['machine', r.machine.id], r.machine);
      void qc.invalidateQueries({ queryKey: ['machines'] });
      void qc.invalidateQueries({ queryKey: ['tag-tree'] });
      void qc.invalidateQueries({ queryKey: ['plant'] });
      const w = [...(r.warnings ?? []), ...(r.notices ?? [])];
      if (w.length) {
        setWarnings(w);
        if (!machine) navigate(`/admin/machines/${r.machine.id}`);
        return;
      }
      onClose();
      if (!machine) navigate(`/admin/machines/${r.machine.id}`);
    },
  });
  // The name is checked while it is typed, a moment after the last key.
  const [typedName, setTypedName] = useState(f.name);
  useEffect(() => {
    const t = setTimeout(() => setTypedName(f.name.trim()), 400);
    return () => clearTimeout(t);
  }, [f.name]);
  const nameCheck = useQuery({
    queryKey: ['machine-name', typedName, machine?.id ?? 0],
    queryFn: () => machinesApi.nameAvailable(api, typedName, machine?.id ?? 0),
    enabled: typedName !== '' && typedName !== machine?.name,
    staleTime: 5_000,
  });
  const nameTaken: Record<string, string> = nameCheck.data && !nameCheck.data.available && nameCheck.data.message ? { name: nameCheck.data.message } : {};
  const fe = { ...nameTaken, ...local, ...fieldErrors(save.error) };
  const known = (k: string) => MACHINE_FIELDS.includes(k) || k.startsWith('settings.');
  const general = save.error && !Object.keys(fe).some(known) ? (save.error as ApiError).message : null;
  const set = (k: keyof MachineForm) => (e: { target: { value: string } }) => setF((x) => ({ ...x, [k]: e.target.value }));
  const setSetting = (k: string, v: string) => setF((x) => ({ ...x, settings: { ...x.settings, [k]: v } }));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const r = formToMachine(f, proto, machine?.addressBase ?? 0);
    const errors = { ...r.errors, ...settingErrors(f.protocol, proto?.settings ?? [], f.settings) };
    setLocal(errors);
    if (r.machine && !Object.keys(errors).length) save.mutate(r.machine);
  };
  const available = (protocols.data ?? []).filter((p) => p.available || p.id === f.protocol);

  if (warnings.length) {
    return (
      <Dialog title="Saved" onClose={onClose}>
        {warnings.map((w) => (
          <Notice key={w} kind="warning">
            {w}
          </Notice>
        ))}
        <div className="form__actions">
          <button type="button" className="btn btn--primary" onClick={onClose}>
            OK
          </button>
        </div>
      </Dialog>
    );
  }

  return (
    <Dialog title={machine ? `Edit ${machine.name}` : 'New machine'} onClose={onClose} wide>
      <form onSubmit={submit} noValidate>
        {general ? <Notice kind="error">{general}</Notice> : null}
        <ErrorNotice error={protocols.error} prefix="The protocols could not be read." />
        <div className="row">
          <Field label="Name" value={f.name} onChange={set('name')} error={fe.name} autoFocus hint="3–32 characters: letters, numbers, _ or -" />
          <SelectField
            label="Line"
            value={f.lineId}
            onChange={set('lineId')}
            options={[['', 'No line'], ...(lines.data ?? []).map((l) => [String(l.id), l.name] as const)]}
            error={fe.lineId}
          />
        </div>
        <SelectField
          label="Protocol"
          value={f.protocol}
          disabled={!!machine}
          onChange={(e) => {
            const p = protocols.data?.find((x) => x.id === e.target.value);
            setF((x) => ({ ...x, protocol: e.target.value, port: p?.defaultPort ? String(p.defaultPort) : x.port, settings: initialSettings(e.target.value, p?.settings ?? []) }));
          }}
          // The names alone, so the closed list shows the chosen one whole; its devices
          // and port are said below it.
          options={[['', 'Choose a protocol'], ...available.map((p) => [p.id, p.name] as const)]}
          hint={proto?.detail || undefined}
          error={fe.protocol}
        />
        {proto?.transport === 'tcp' ? (
          <div className="row">
            <Field label="IP address or host" value={f.ip} onChange={set('ip')} error={fe.ip} />
            <Field label="Port" inputMode="numeric" value={f.port} onChange={set('port')} error={fe.port} />
            {proto.unitId ? <Field label="Unit ID" inputMode="numeric" value={f.unitId} onChange={set('unitId')} error={fe.unitId} /> : null}
          </div>
        ) : null}
        {proto?.settings?.length ? (
          <ProtocolSettings protocol={proto} settings={f.settings} secretsSet={machine?.secretsSet ?? []} errors={fe} onChange={setSetting} />
        ) : null}
        {f.protocol ? (
          <ConnectionTest
            key={f.protocol}
            protocol={proto}
            onFieldErrors={(e) => setLocal(e)}
            settings={f.settings}
            onTrust={(thumbprint) => setSetting('serverThumbprint', thumbprint)}
            conn={() => {
              const r = formToMachine(f, proto, machine?.addressBase ?? 0);
              const errors = { ...r.errors, ...settingErrors(f.protocol, proto?.settings ?? [], f.settings) };
              return { conn: r.machine && !Object.keys(errors).length ? connOf(r.machine, machine?.id ?? 0) : undefined, errors };
            }}
          />
        ) : null}
        <div className="row">
          <Field label="Poll every (ms)" inputMode="numeric" value={f.scanMs} onChange={set('scanMs')} error={fe.scanMs} />
          <Field label="Answer within (ms)" inputMode="numeric" value={f.timeoutMs} onChange={set('timeoutMs')} error={fe.timeoutMs} />
        </div>
        <Field label="Description" value={f.description} onChange={set('description')} error={fe.description} />
        <CheckField label="Enabled (polled)" checked={f.enabled} onChange={(e) => setF((x) => ({ ...x, enabled: e.target.checked }))} />
        <div className="form__actions">
          <button type="button" className="btn btn--ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary" disabled={save.isPending || !f.protocol}>
            {machine ? 'Save' : 'Create machine'}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
