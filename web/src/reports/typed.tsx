// What a person types when making a report: the form's fields that are typed when made,
// the checklist's answers, the conclusion and the remarks, sent with the run.
import { Field, SelectField, TextAreaField } from '../ui/controls';

export interface FormInput {
  fields?: Record<string, string>;
  checks?: { condition?: string; remarks?: string }[];
  conclusion?: string;
  remarks?: string;
}

interface TypedForm {
  fields: string[]; // labels of the typed fields, once each
  points: string[];
  options: string[];
  outcomes: string[];
  conclusionTitle: string;
  remarks: boolean;
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

// The parts of a report's form a person fills in; null when it has none.
export function typedForm(form: unknown): TypedForm | null {
  const f = obj(form);
  const fields = [
    ...new Set(
      (Array.isArray(f.fields) ? f.fields : []).flatMap((x) => {
        const o = obj(x);
        return o.source === 'input' && typeof o.label === 'string' && o.label.trim() ? [o.label.trim()] : [];
      }),
    ),
  ];
  const checklist = obj(f.checklist);
  const conclusion = obj(f.conclusion);
  const t: TypedForm = {
    fields,
    points: texts(checklist.points),
    options: texts(checklist.options),
    outcomes: texts(conclusion.options),
    conclusionTitle: typeof conclusion.title === 'string' && conclusion.title ? conclusion.title : 'Conclusion',
    remarks: f.remarks === true,
  };
  return t.fields.length || t.points.length || t.outcomes.length || t.remarks ? t : null;
}

// The body of the run: only what was typed.
export function formInput(v: FormInput): FormInput | undefined {
  const out: FormInput = {};
  const fields = Object.fromEntries(Object.entries(v.fields ?? {}).filter(([, x]) => x.trim() !== ''));
  if (Object.keys(fields).length) out.fields = fields;
  if ((v.checks ?? []).some((c) => c.condition || c.remarks)) out.checks = v.checks;
  if (v.conclusion) out.conclusion = v.conclusion;
  if (v.remarks?.trim()) out.remarks = v.remarks;
  return Object.keys(out).length ? out : undefined;
}

export function TypedInputs({ form, value, onChange, error }: { form: TypedForm; value: FormInput; onChange(v: FormInput): void; error?: string }) {
  const checks = value.checks ?? [];
  const setCheck = (i: number, patch: { condition?: string; remarks?: string }) => {
    const next = form.points.map((_, j) => checks[j] ?? {});
    next[i] = { ...next[i], ...patch };
    onChange({ ...value, checks: next });
  };
  return (
    <fieldset className="fieldset">
      <legend>Typed when made</legend>
      {error ? <div className="field__error">{error}</div> : null}
      {form.fields.length ? (
        <div className="row">
          {form.fields.map((label) => (
            <Field key={label} label={label} maxLength={200} value={value.fields?.[label] ?? ''} onChange={(e) => onChange({ ...value, fields: { ...value.fields, [label]: e.target.value } })} />
          ))}
        </div>
      ) : null}
      {form.points.map((p, i) => (
        <div key={i} className="row">
          {form.options.length ? (
            <SelectField label={p} value={checks[i]?.condition ?? ''} options={[['', 'Not answered'], ...form.options.map((o): [string, string] => [o, o])]} onChange={(e) => setCheck(i, { condition: e.target.value })} />
          ) : (
            <Field label={p} maxLength={120} value={checks[i]?.condition ?? ''} onChange={(e) => setCheck(i, { condition: e.target.value })} />
          )}
          <Field label={`Remarks on ${p}`} maxLength={400} value={checks[i]?.remarks ?? ''} onChange={(e) => setCheck(i, { remarks: e.target.value })} />
        </div>
      ))}
      {form.outcomes.length ? (
        <SelectField label={form.conclusionTitle} value={value.conclusion ?? ''} options={[['', 'Not chosen'], ...form.outcomes.map((o): [string, string] => [o, o])]} onChange={(e) => onChange({ ...value, conclusion: e.target.value })} />
      ) : null}
      {form.remarks ? <TextAreaField label="Remarks" rows={3} maxLength={4000} value={value.remarks ?? ''} onChange={(e) => onChange({ ...value, remarks: e.target.value })} /> : null}
    </fieldset>
  );
}
