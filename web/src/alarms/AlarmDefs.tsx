// Administrators: the alarm definitions, with their editor, and deletion that asks again
// (and then forces) when the alarm is still open.
import { plural } from '../format';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { alarmsApi, type AlarmDef } from '../api/alarms';
import { ApiError, fieldErrors } from '../api/client';
import { CONDITION_SHORT, CONDITIONS, defToForm, emptyDefForm, formToDef, usesSetpoint, type DefForm } from './defs';
import { priorityLabel } from './list';
import { Dialog } from '../ui/dialog';
import { EmptyState, FormActions, ListView, type Column } from '../ui/list';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SelectField } from '../ui/controls';
import { useShell } from '../shell/context';
import { tagLabel, usePlant } from '../machines/plant';

const DEF_COLUMNS: Column<AlarmDef>[] = [
  { header: 'Name', cell: (d) => d.name },
  { header: 'Watches', cell: (d) => (d.condition === 'comm' ? `Machine ${d.machineId ?? ''}` : d.tag || `Tag ${d.tagId}`) },
  {
    header: 'Condition',
    className: 'mono',
    cell: (d) => (
      <>
        {CONDITION_SHORT[d.condition] ?? d.condition}
        {usesSetpoint(d.condition) ? ` ${d.setpoint}${d.unit ? ' ' + d.unit : ''}` : ''}
      </>
    ),
  },
  { header: 'Priority', cell: (d) => <span className={`prio prio--${d.priority}`}>{priorityLabel(d.priority)}</span> },
  { header: 'Category', cell: (d) => (d.category === 'fault' ? 'Fault' : 'Alarm') },
  { header: 'Enabled', cell: (d) => (d.enabled ? 'Yes' : 'No') },
];

export function AlarmDefs() {
  const { api } = useShell();
  const defs = useQuery({ queryKey: ['alarm-defs'], queryFn: () => alarmsApi.listDefs(api) });
  const [editing, setEditing] = useState<AlarmDef | 'new' | null>(null);
  const [deleting, setDeleting] = useState<AlarmDef | null>(null);

  return (
    <div className="page">
      <PageHead title="Alarm definitions" meta={defs.data ? plural(defs.data.length, 'definition') : undefined}>
        <button type="button" className="btn btn--primary" onClick={() => setEditing('new')}>
          New alarm
        </button>
      </PageHead>
      <ListView
        query={defs}
        empty={<EmptyState title="No alarms defined" text="An alarm watches one tag against a setpoint, its quality, or whether a machine answers." />}
        columns={DEF_COLUMNS}
        rowKey={(d) => d.id}
        actions={(d) => (
          <>
            <button type="button" className="btn btn--small" onClick={() => setEditing(d)}>
              Edit
            </button>
            <button type="button" className="btn btn--small btn--ghost" onClick={() => setDeleting(d)}>
              Delete
            </button>
          </>
        )}
      />
      {editing ? <DefDialog def={editing === 'new' ? null : editing} onClose={() => setEditing(null)} /> : null}
      {deleting ? <DeleteDefDialog def={deleting} onClose={() => setDeleting(null)} /> : null}
    </div>
  );
}

function DefDialog({ def, onClose }: { def: AlarmDef | null; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const plant = usePlant();
  const [f, setF] = useState<DefForm>(def ? defToForm(def) : emptyDefForm());
  const [local, setLocal] = useState<Record<string, string>>({});
  const save = useMutation({
    mutationFn: (body: ReturnType<typeof formToDef>['def'] & object) =>
      def ? alarmsApi.updateDef(api, def.id, body) : alarmsApi.createDef(api, body),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['alarm-defs'] });
      void qc.invalidateQueries({ queryKey: ['alarms'] });
      onClose();
    },
  });
  const fe = { ...local, ...fieldErrors(save.error) };
  const known = ['name', 'condition', 'tagId', 'machineId', 'setpoint', 'deadband', 'delayMs', 'priority', 'message', 'category'];
  const general = save.error && !known.some((k) => fe[k]) ? (save.error as ApiError).message : null;
  const set = (k: keyof DefForm) => (e: { target: { value: string } }) => setF((x) => ({ ...x, [k]: e.target.value }));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const r = formToDef(f);
    setLocal(r.errors);
    if (r.def) save.mutate(r.def);
  };
  const comm = f.condition === 'comm';
  const tags = plant.data?.tags ?? [];
  const machines = plant.data?.machines ?? [];
  return (
    <Dialog title={def ? `Edit ${def.name}` : 'New alarm'} onClose={onClose} wide>
      <form onSubmit={submit} noValidate className="form-grid">
        {general ? <Notice kind="error">{general}</Notice> : null}
        <ErrorNotice error={plant.error} prefix="The tags could not be read." />
        <Field label="Name" value={f.name} onChange={set('name')} error={fe.name} autoFocus />
        <SelectField label="Condition" value={f.condition} onChange={set('condition')} options={CONDITIONS} error={fe.condition} />
        {comm ? (
          <SelectField
            label="Machine"
            value={f.machineId}
            onChange={set('machineId')}
            options={[['', 'Choose a machine'], ...machines.map((m) => [String(m.id), m.name] as const)]}
            error={fe.machineId}
          />
        ) : (
          <SelectField
            label="Tag"
            value={f.tagId}
            onChange={set('tagId')}
            options={[['', 'Choose a tag'], ...tags.map((t) => [String(t.id), tagLabel(t)] as const)]}
            error={fe.tagId}
          />
        )}
        {usesSetpoint(f.condition) ? (
          <>
            <Field label="Limit" inputMode="decimal" value={f.setpoint} onChange={set('setpoint')} error={fe.setpoint} />
            <Field label="Deadband" inputMode="decimal" value={f.deadband} onChange={set('deadband')} error={fe.deadband} hint="How far the value must come back before the alarm clears" />
          </>
        ) : null}
        <Field label="Delay (ms)" inputMode="numeric" value={f.delayMs} onChange={set('delayMs')} error={fe.delayMs} hint="How long the condition must hold" />
        <SelectField
          label="Priority"
          value={f.priority}
          onChange={set('priority')}
          options={[['1', '1 Critical'], ['2', '2 High'], ['3', '3 Medium'], ['4', '4 Low']]}
          error={fe.priority}
        />
        <SelectField label="Category" value={f.category} onChange={set('category')} options={[['alarm', 'Alarm'], ['fault', 'Fault']]} error={fe.category} />
        <Field label="Message" value={f.message} maxLength={200} onChange={set('message')} error={fe.message} />
        <CheckField label="Enabled" checked={f.enabled} onChange={(e) => setF((x) => ({ ...x, enabled: e.target.checked }))} />
        <FormActions onCancel={onClose} label="Save" pendingLabel="Saving…" pending={save.isPending} />
      </form>
    </Dialog>
  );
}

function DeleteDefDialog({ def, onClose }: { def: AlarmDef; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [open, setOpen] = useState<string | null>(null);
  const del = useMutation({
    mutationFn: (force: boolean) => alarmsApi.deleteDef(api, def.id, force),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['alarm-defs'] });
      void qc.invalidateQueries({ queryKey: ['alarms'] });
      onClose();
    },
    onError: (err) => {
      if (err instanceof ApiError && err.code === 'ALARM_OPEN') setOpen(err.message);
    },
  });
  const otherError = del.error && !(del.error instanceof ApiError && del.error.code === 'ALARM_OPEN') ? del.error : null;
  return (
    <Dialog title={`Delete ${def.name}?`} onClose={onClose}>
      <ErrorNotice error={otherError} />
      {open ? <Notice kind="warning">{open}</Notice> : <p>The alarm stops being watched. Its history stays.</p>}
      <FormActions onCancel={onClose} label={open ? 'Delete anyway' : 'Delete'} pending={del.isPending} kind="danger" onClick={() => del.mutate(open !== null)} />
    </Dialog>
  );
}
