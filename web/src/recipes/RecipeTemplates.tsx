// Administrators: recipe templates (the fields of a recipe and the tags they load into)
// and the rules that load a recipe when a selector tag changes.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { Link } from 'react-router';
import { fieldErrors } from '../api/client';
import { machinesApi } from '../api/machines';
import { recipesApi, type RecipeField, type RecipeRule, type RecipeTemplate, type SavedTemplate, type TemplateInput } from '../api/recipes';
import { Dialog } from '../ui/dialog';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SelectField, Spinner } from '../ui/controls';
import { EmptyState, FormActions, ListTable, ListView, type Column } from '../ui/list';
import { useShell } from '../shell/context';
import { dropRow, patchRow, rowKey, sentIndex } from '../ui/rowkey';

// A choice field's options as typed: "Low=1; High=2" (a value true or false is on/off).
export function parseOptions(text: string): { label: string; value: number | boolean }[] | string {
  const out: { label: string; value: number | boolean }[] = [];
  for (const part of text.split(';')) {
    const p = part.trim();
    if (!p) continue;
    const at = p.lastIndexOf('=');
    if (at <= 0) return `Write each option as label=value: “${p}” has no value`;
    const label = p.slice(0, at).trim();
    const raw = p.slice(at + 1).trim().toLowerCase();
    const value = raw === 'true' ? true : raw === 'false' ? false : Number(raw);
    if (typeof value === 'number' && (raw === '' || !Number.isFinite(value))) return `The value of “${label}” must be a number, true or false`;
    out.push({ label, value });
  }
  return out;
}

export function optionsText(f: RecipeField): string {
  return f.options.map((o) => `${o.label}=${String(o.value)}`).join('; ');
}

function useMachineTags(machineId: number | null) {
  const { api } = useShell();
  const m = useQuery({ queryKey: ['machine', machineId], queryFn: () => machinesApi.get(api, machineId!), enabled: machineId !== null });
  const tags: { id: number; name: string }[] = [];
  for (const g of m.data?.groups ?? []) for (const t of g.tags) if (t.id) tags.push({ id: t.id, name: t.name });
  tags.sort((a, b) => a.name.localeCompare(b.name));
  return tags;
}

const TEMPLATE_COLUMNS: Column<RecipeTemplate>[] = [
  { header: 'Machine', cell: (t) => t.machine || <span className="muted">none</span> },
  { header: 'Fields', className: 'small', cell: (t) => t.fields.map((f) => f.label).join(', ') },
  { header: 'Approval', cell: (t) => (t.approvalRequired ? 'Needed' : 'No') },
  { header: 'Recipes', num: true, cell: (t) => t.recipeCount },
];

const ROLE_WORD: Record<string, string> = { supervisor: 'supervisor', user: 'operator', viewer: 'viewer' };

// What a save says about who sees the template: the rule stays (a shared screen must show
// its machine), so the administrator learns whether anybody does yet.
export function audienceText(t: SavedTemplate): string | null {
  if (!t.audience) return null;
  const machine = t.machine || 'its machine';
  if (t.audience.people.length === 0)
    return `Saved. No shared screen shows ${machine} yet, so only administrators see “${t.name}”. Supervisors and operators see it once a published screen that shows ${machine} is shared with them.`;
  const names = t.audience.people.map((p) => `${p.displayName || p.username} (${ROLE_WORD[p.role] ?? p.role}, ${p.level === 'operate' ? 'may load' : 'sees it'})`);
  const more = t.audience.more > 0 ? ` and ${t.audience.more} more` : '';
  return `Saved. Shared screens that show ${machine} let these people see “${t.name}”: ${names.join(', ')}${more}.`;
}

export function RecipeTemplates() {
  const { api } = useShell();
  const qc = useQueryClient();
  const list = useQuery({ queryKey: ['admin-recipe-templates'], queryFn: () => recipesApi.adminTemplates(api) });
  const [editing, setEditing] = useState<RecipeTemplate | 'new' | null>(null);
  const [deleting, setDeleting] = useState<RecipeTemplate | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const remove = useMutation({
    mutationFn: (t: RecipeTemplate) => recipesApi.deleteTemplate(api, t.id),
    onSuccess: () => {
      setDeleting(null);
      void qc.invalidateQueries({ queryKey: ['admin-recipe-templates'] });
    },
  });
  return (
    <div className="page">
      <PageHead title="Recipe templates" meta="The fields of a recipe and the machine tags they load into">
        <Link className="btn btn--ghost" to="/admin/recipe-rules">
          Recipe rules
        </Link>
        <button type="button" className="btn btn--primary" onClick={() => setEditing('new')}>
          New template
        </button>
      </PageHead>
      {saved ? (
        <Notice kind="info" reveal>
          {saved}
        </Notice>
      ) : null}
      <ListView
        query={list}
        empty={<EmptyState title="No recipe templates yet" text="A template names a machine and the tags a recipe sets on it; recipes are then made on the Recipes screen." />}
        columns={[
          {
            header: 'Name',
            cell: (t) => (
              <button type="button" className="btn btn--small btn--ghost" onClick={() => setEditing(t)}>
                {t.name}
              </button>
            ),
          },
          ...TEMPLATE_COLUMNS,
        ]}
        rowKey={(t) => t.id}
        actions={(t) => (
          <button type="button" className="btn btn--small btn--ghost" onClick={() => setDeleting(t)}>
            Delete
          </button>
        )}
      />
      {editing ? (
        <TemplateEditor
          tpl={editing === 'new' ? null : editing}
          onClose={() => setEditing(null)}
          onSaved={(t) => {
            setEditing(null);
            setSaved(audienceText(t));
            void qc.invalidateQueries({ queryKey: ['admin-recipe-templates'] });
            void qc.invalidateQueries({ queryKey: ['recipe-templates'] });
          }}
        />
      ) : null}
      {deleting ? (
        <Dialog title={`Delete ${deleting.name}?`} onClose={() => setDeleting(null)}>
          <p>A template with recipes or rules cannot be deleted: delete those first.</p>
          <ErrorNotice error={remove.error} />
          <FormActions onCancel={() => setDeleting(null)} label="Delete template" pending={remove.isPending} kind="danger" onClick={() => remove.mutate(deleting)} />
        </Dialog>
      ) : null}
    </div>
  );
}

interface FieldDraft {
  key: string;
  label: string;
  kind: string;
  unit: string;
  tagId: string;
  isKey: boolean;
  scalable: boolean;
  min: string;
  max: string;
  options: string;
}

const blankField = (): FieldDraft => ({ key: '', label: '', kind: 'number', unit: '', tagId: '', isKey: false, scalable: false, min: '', max: '', options: '' });

function TemplateEditor({ tpl, onClose, onSaved }: { tpl: RecipeTemplate | null; onClose: () => void; onSaved: (t: SavedTemplate) => void }) {
  const { api } = useShell();
  const machines = useQuery({ queryKey: ['machines'], queryFn: () => machinesApi.list(api) });
  const [name, setName] = useState(tpl?.name ?? '');
  const [machineId, setMachineId] = useState<number | null>(tpl?.machineId ?? null);
  const [interlock, setInterlock] = useState(tpl?.interlockTagId ? String(tpl.interlockTagId) : '');
  const [approval, setApproval] = useState(tpl?.approvalRequired ?? false);
  const [fields, setFields] = useState<FieldDraft[]>(() =>
    tpl
      ? tpl.fields.map((f) => ({
          key: f.key,
          label: f.label,
          kind: f.kind,
          unit: f.unit,
          tagId: f.tagId ? String(f.tagId) : '',
          isKey: f.isKey,
          scalable: f.scalable,
          min: f.min === null ? '' : String(f.min),
          max: f.max === null ? '' : String(f.max),
          options: optionsText(f),
        }))
      : [{ ...blankField(), key: 'code', label: 'Code', kind: 'text', isKey: true }],
  );
  const [local, setLocal] = useState<string | null>(null);
  const tags = useMachineTags(machineId);
  const save = useMutation({
    mutationFn: (body: TemplateInput) => (tpl ? recipesApi.updateTemplate(api, tpl.id, body) : recipesApi.createTemplate(api, body)),
    onSuccess: onSaved,
  });
  const errs = fieldErrors(save.error);
  // The field rows the last request was made of: its refusals count positions in them.
  const [sent, setSent] = useState<FieldDraft[]>([]);
  const set = (key: string, patch: Partial<FieldDraft>) => setFields(patchRow(fields, key, patch));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setLocal(null);
    setSent(fields);
    const out: RecipeField[] = [];
    for (const f of fields) {
      let options: RecipeField['options'] = [];
      if (f.kind === 'choice') {
        const o = parseOptions(f.options);
        if (typeof o === 'string') return setLocal(`${f.label || f.key}: ${o}`);
        options = o;
      }
      out.push({
        key: f.key.trim(),
        label: f.label.trim(),
        kind: f.kind,
        unit: f.unit.trim(),
        tagId: f.tagId ? Number(f.tagId) : null,
        isKey: f.isKey,
        scalable: f.scalable,
        min: f.min.trim() === '' ? null : Number(f.min),
        max: f.max.trim() === '' ? null : Number(f.max),
        minField: '',
        maxField: '',
        options,
      });
    }
    save.mutate({ name: name.trim(), machineId, interlockTagId: interlock ? Number(interlock) : null, approvalRequired: approval, fields: out });
  };
  const tagOptions = [['', 'No tag: kept in the recipe only'] as const, ...tags.map((t) => [String(t.id), t.name] as const)];
  const fieldErr = (f: FieldDraft, k: string) => {
    const at = sentIndex(sent, f);
    return at < 0 ? undefined : errs[`fields[${at}].${k}`];
  };
  const unplaced = Object.entries(errs).filter(([k]) => !/^fields\[\d+\]\.(key|label|kind|tagId|min|max|options)$/.test(k) && !['name', 'machineId', 'interlockTagId'].includes(k));
  return (
    <Dialog title={tpl ? `Template ${tpl.name}` : 'New recipe template'} onClose={onClose} full>
      <form onSubmit={submit} noValidate>
        <div className="row">
          <Field label="Name" value={name} onChange={(e) => setName(e.target.value)} error={errs.name} />
          <SelectField
            label="Machine"
            value={machineId === null ? '' : String(machineId)}
            onChange={(e) => setMachineId(e.target.value ? Number(e.target.value) : null)}
            options={[['', 'Choose a machine'] as const, ...(machines.data ?? []).map((m) => [String(m.id), m.name] as const)]}
            error={errs.machineId}
          />
          <SelectField
            label="Interlock tag"
            value={interlock}
            onChange={(e) => setInterlock(e.target.value)}
            options={[['', 'None'] as const, ...tags.map((t) => [String(t.id), t.name] as const)]}
            error={errs.interlockTagId}
          />
        </div>
        <CheckField label="A second person approves each change before it can be loaded" checked={approval} onChange={(e) => setApproval(e.target.checked)} />
        <p className="field__hint">{approval ? 'A changed recipe waits for a second person before it can be loaded.' : 'Off by default: a saved change can be loaded at once, without a second person.'}</p>
        <h3 className="card__title">Fields</h3>
        {fields.map((f, i) => {
          const fk = rowKey(f);
          return (
            <fieldset key={fk} className="field-block" aria-label={`Field ${i + 1}`}>
              <div className="field-block__head">
                <span>
                  {i + 1}. {f.label || f.key || 'New field'}
                </span>
                <button type="button" className="btn btn--small btn--ghost" aria-label={`Remove field ${i + 1}`} onClick={() => setFields(dropRow(fields, fk))}>
                  Remove
                </button>
              </div>
              <div className="row">
                <Field label={`Key of field ${i + 1}`} value={f.key} onChange={(e) => set(fk, { key: e.target.value })} error={fieldErr(f, 'key')} />
                <Field label={`Label of field ${i + 1}`} value={f.label} onChange={(e) => set(fk, { label: e.target.value })} error={fieldErr(f, 'label')} />
                <SelectField
                  label={`Kind of field ${i + 1}`}
                  value={f.kind}
                  onChange={(e) => set(fk, { kind: e.target.value })}
                  options={[
                    ['number', 'Number'],
                    ['text', 'Text'],
                    ['choice', 'Choice'],
                  ]}
                  error={fieldErr(f, 'kind')}
                />
                <SelectField label={`Tag of field ${i + 1}`} value={f.tagId} onChange={(e) => set(fk, { tagId: e.target.value })} options={tagOptions} error={fieldErr(f, 'tagId')} />
              </div>
              <div className="row">
                {f.kind === 'choice' ? (
                  <Field label="Options" value={f.options} placeholder="Low=1; High=2" onChange={(e) => set(fk, { options: e.target.value })} error={fieldErr(f, 'options')} />
                ) : null}
                {f.kind === 'number' ? (
                  <>
                    <Field label={`Unit of field ${i + 1}`} value={f.unit} onChange={(e) => set(fk, { unit: e.target.value })} />
                    <Field label={`Minimum of field ${i + 1}`} inputMode="decimal" value={f.min} onChange={(e) => set(fk, { min: e.target.value })} error={fieldErr(f, 'min')} />
                    <Field label={`Maximum of field ${i + 1}`} inputMode="decimal" value={f.max} onChange={(e) => set(fk, { max: e.target.value })} error={fieldErr(f, 'max')} />
                  </>
                ) : null}
              </div>
              <div className="row">
                <CheckField label="Part of the recipe’s name (key)" checked={f.isKey} onChange={(e) => set(fk, { isKey: e.target.checked })} />
                {f.kind === 'number' ? <CheckField label="Scales with a factor" checked={f.scalable} onChange={(e) => set(fk, { scalable: e.target.checked })} /> : null}
              </div>
            </fieldset>
          );
        })}
        <div className="form__actions" style={{ justifyContent: 'flex-start' }}>
          <button type="button" className="btn btn--small" onClick={() => setFields([...fields, blankField()])}>
            Add a field
          </button>
        </div>
        {local ? <Notice kind="error">{local}</Notice> : null}
        {unplaced.map(([k, m]) => (
          <Notice key={k} kind="error">
            {m}
          </Notice>
        ))}
        {save.error && Object.keys(errs).length === 0 ? <ErrorNotice error={save.error} /> : null}
        <FormActions onCancel={onClose} label="Save template" pendingLabel="Saving…" pending={save.isPending} />
      </form>
    </Dialog>
  );
}

const RULE_RESULT: Record<string, string> = { loaded: 'Loaded', failed: 'Failed', refused: 'Refused' };

export function RecipeRules() {
  const { api } = useShell();
  const qc = useQueryClient();
  const rules = useQuery({ queryKey: ['recipe-rules'], queryFn: () => recipesApi.rules(api) });
  const templates = useQuery({ queryKey: ['admin-recipe-templates'], queryFn: () => recipesApi.adminTemplates(api) });
  const [editing, setEditing] = useState<RecipeRule | null>(null);
  const refresh = () => void qc.invalidateQueries({ queryKey: ['recipe-rules'] });
  const toggle = useMutation({ mutationFn: (r: RecipeRule) => recipesApi.saveRule(api, { ...r, enabled: !r.enabled }), onSuccess: refresh });
  const remove = useMutation({ mutationFn: (r: RecipeRule) => recipesApi.deleteRule(api, r.id), onSuccess: refresh });
  const nameOf = (id: number) => templates.data?.find((t) => t.id === id)?.name ?? `template ${id}`;
  const ruleColumns: Column<RecipeRule>[] = [
    {
      header: 'Name',
      cell: (r) => (
        <button type="button" className="btn btn--small btn--ghost" onClick={() => setEditing(r)}>
          {r.name}
        </button>
      ),
    },
    { header: 'Template', cell: (r) => nameOf(r.templateId) },
    { header: 'State', cell: (r) => <span className={`pill pill--${r.enabled ? 'ok' : 'no_columns'}`}>{r.enabled ? 'On' : 'Off'}</span> },
    {
      header: 'Last firing',
      className: 'small',
      cell: (r) => (
        <>
          {r.lastResult ? `${RULE_RESULT[r.lastResult] ?? r.lastResult} “${r.lastValue ?? ''}”` : '—'}
          {r.lastMessage ? <div className="muted">{r.lastMessage}</div> : null}
        </>
      ),
    },
  ];
  return (
    <div className="page">
      <PageHead title="Recipe rules" meta="Load the recipe whose name a selector tag holds, when that tag changes">
        <Link className="btn btn--ghost" to="/admin/recipe-templates">
          Templates
        </Link>
        <button
          type="button"
          className="btn btn--primary"
          onClick={() => setEditing({ id: 0, name: '', templateId: templates.data?.[0]?.id ?? 0, selectorTagId: null, enabled: true, debounceMs: 0, cooldownMs: 0 })}
        >
          New rule
        </button>
      </PageHead>
      {rules.isPending ? <Spinner label="Loading…" /> : null}
      <ErrorNotice error={rules.error ?? toggle.error ?? remove.error} />
      {rules.data && rules.data.length === 0 ? (
        <div className="empty">
          <h3>No recipe rules</h3>
          <p>A rule watches a selector tag and loads the recipe it names, after a settling time and at most once per cool-down.</p>
        </div>
      ) : null}
      {rules.data && rules.data.length > 0 ? (
        <ListTable
          rows={rules.data}
          rowKey={(r) => r.id}
          columns={ruleColumns}
          actions={(r) => (
            <>
              <button type="button" className="btn btn--small" disabled={toggle.isPending} onClick={() => toggle.mutate(r)}>
                {r.enabled ? 'Switch off' : 'Switch on'}
              </button>
              <button type="button" className="btn btn--small btn--ghost" disabled={remove.isPending} onClick={() => remove.mutate(r)}>
                Delete
              </button>
            </>
          )}
        />
      ) : null}
      {editing ? (
        <RuleEditor
          rule={editing}
          templates={templates.data ?? []}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            refresh();
          }}
        />
      ) : null}
    </div>
  );
}

function RuleEditor({ rule, templates, onClose, onSaved }: { rule: RecipeRule; templates: RecipeTemplate[]; onClose: () => void; onSaved: () => void }) {
  const { api } = useShell();
  const [r, setR] = useState(rule);
  const tpl = templates.find((t) => t.id === r.templateId) ?? null;
  const tags = useMachineTags(tpl?.machineId ?? null);
  const save = useMutation({ mutationFn: () => recipesApi.saveRule(api, r), onSuccess: onSaved });
  const errs = fieldErrors(save.error);
  return (
    <Dialog title={rule.id ? `Rule ${rule.name}` : 'New recipe rule'} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          save.mutate();
        }}
        noValidate
      >
        <Field label="Name" value={r.name} onChange={(e) => setR({ ...r, name: e.target.value })} error={errs.name} />
        <SelectField
          label="Template"
          value={String(r.templateId)}
          onChange={(e) => setR({ ...r, templateId: Number(e.target.value), selectorTagId: null })}
          options={[['0', 'Choose a recipe template'] as const, ...templates.map((t) => [String(t.id), t.name] as const)]}
          error={errs.templateId}
        />
        <SelectField
          label="Selector tag"
          value={r.selectorTagId ? String(r.selectorTagId) : ''}
          onChange={(e) => setR({ ...r, selectorTagId: e.target.value ? Number(e.target.value) : null })}
          options={[['', 'Choose a tag'] as const, ...tags.map((t) => [String(t.id), t.name] as const)]}
          error={errs.selectorTagId}
        />
        <div className="row">
          <Field label="Settling time (ms)" inputMode="numeric" value={String(r.debounceMs)} onChange={(e) => setR({ ...r, debounceMs: Number(e.target.value) || 0 })} error={errs.debounceMs} />
          <Field label="Cool-down (ms)" inputMode="numeric" value={String(r.cooldownMs)} onChange={(e) => setR({ ...r, cooldownMs: Number(e.target.value) || 0 })} error={errs.cooldownMs} />
        </div>
        <CheckField label="Rule on" checked={r.enabled} onChange={(e) => setR({ ...r, enabled: e.target.checked })} />
        {save.error && Object.keys(errs).length === 0 ? <ErrorNotice error={save.error} /> : null}
        <FormActions onCancel={onClose} label="Save rule" pending={save.isPending} />
      </form>
    </Dialog>
  );
}
