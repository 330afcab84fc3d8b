// The series of a chart, edited as a list: each pen's tag from the tag picker, its label
// and colour. Charts keep them in "pens" (trend, bar chart) or "rows" (state timeline);
// each entry holds its tag as a binding, as the runtime reads it.
import type { Binding } from '../../runtime/document';
import { PEN_COLOURS } from '../../runtime/widgets/trend';
import { Choice, CommitInput } from './fields';
import { TagPicker } from './TagPicker';
import { carryKey, entryKey } from '../../ui/rowkey';

// Where a trend pen's axis goes; without a choice each unit takes the next free side.
const AXIS_CHOICES = [
  ['left', 'Left'],
  ['right', 'Right'],
  ['left2', 'Outer left'],
  ['right2', 'Outer right'],
] as const;

// The lists a type's chart draws, with the most entries the page check allows.
export const PEN_LISTS: Record<string, { key: 'pens' | 'rows'; max: number; noun: string }> = {
  'data.trend': { key: 'pens', max: 16, noun: 'pen' },
  'data.barChart': { key: 'pens', max: 8, noun: 'pen' },
  'data.shiftProduction': { key: 'pens', max: 8, noun: 'pen' },
  'data.stateTimeline': { key: 'rows', max: 16, noun: 'row' },
};

export interface PenEntry {
  tag?: Binding;
  label?: string;
  color?: string;
  [k: string]: unknown;
}

const tagOf = (p: PenEntry): string => (p.tag && (p.tag.kind === 'tag' || p.tag.kind === 'map') ? (p.tag.tag ?? '') : '');

export function PensEditor({ type, value, onChange }: { type: string; value: unknown; onChange(next: PenEntry[] | undefined): void }) {
  const spec = PEN_LISTS[type];
  const list: PenEntry[] = Array.isArray(value) ? value.filter((e): e is PenEntry => !!e && typeof e === 'object') : [];
  const set = (next: PenEntry[]) => onChange(next.length ? next : undefined);
  // An edited pen keeps its identity, so what its inputs hold stays with it when pens go.
  const setAt = (i: number, p: PenEntry) => set(list.map((x, j) => (j === i ? carryKey(x, p) : x)));
  const title = spec.noun === 'row' ? 'Rows' : 'Pens';
  return (
    <div className="dz-binding" role="group" aria-label={title}>
      <div className="dz-props__type">{title}</div>
      {list.length === 0 ? <p className="muted small">No {spec.noun}s yet: the chart draws its value binding, if any.</p> : null}
      {list.map((p, i) => {
        const n = i + 1;
        return (
          <div key={entryKey(p)} className="dz-pen" role="group" aria-label={`${spec.noun === 'row' ? 'Row' : 'Pen'} ${n}`}>
            <TagPicker label={`Tag of ${spec.noun} ${n}`} value={tagOf(p)} onPick={(tag) => setAt(i, { ...p, tag: tag ? { kind: 'tag', tag } : undefined })} />
            <div className="dz-pair">
              <CommitInput label={`Label of ${spec.noun} ${n}`} value={typeof p.label === 'string' ? p.label : ''} onCommit={(v) => setAt(i, withText(p, 'label', v))} />
              <div className="field">
                <label htmlFor={`pen-${type}-${i}-colour`}>{`Colour of ${spec.noun} ${n}`}</label>
                <input
                  id={`pen-${type}-${i}-colour`}
                  type="color"
                  value={typeof p.color === 'string' && /^#[0-9a-f]{6}$/i.test(p.color) ? p.color : PEN_COLOURS[i % PEN_COLOURS.length]}
                  onChange={(e) => setAt(i, { ...p, color: e.target.value })}
                />
              </div>
            </div>
            {type === 'data.trend' ? (
              <>
                <Choice label={`Axis of pen ${n}`} value={AXIS_CHOICES.some(([v]) => v === p.axis) ? (p.axis as string) : undefined} options={AXIS_CHOICES} unset="By unit" onChange={(v) => setAt(i, withValue(p, 'axis', v))} />
                <div className="dz-pair">
                  <CommitInput label={`Own minimum of pen ${n}`} numeric value={rangeText(p.min)} check={checkNumber} placeholder="From the data" onCommit={(v) => setAt(i, withValue(p, 'min', numberOf(v)))} />
                  <CommitInput label={`Own maximum of pen ${n}`} numeric value={rangeText(p.max)} check={checkNumber} placeholder="From the data" onCommit={(v) => setAt(i, withValue(p, 'max', numberOf(v)))} />
                </div>
              </>
            ) : null}
            <button type="button" className="btn btn--small btn--ghost" onClick={() => set(list.filter((_, j) => j !== i))}>
              {`Remove ${spec.noun} ${n}`}
            </button>
          </div>
        );
      })}
      <button type="button" className="btn btn--small" disabled={list.length >= spec.max} onClick={() => set([...list, { color: PEN_COLOURS[list.length % PEN_COLOURS.length] }])}>
        {`Add a ${spec.noun}`}
      </button>
    </div>
  );
}

const rangeText = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
const numberOf = (v: string) => (v.trim() === '' ? undefined : Number(v.trim()));
const checkNumber = (v: string) => (v.trim() === '' || Number.isFinite(Number(v.trim())) ? undefined : 'A number, or empty to scale to the data.');

function withValue(p: PenEntry, k: 'axis' | 'min' | 'max', v: string | number | undefined): PenEntry {
  const { [k]: _old, ...rest } = p;
  return v === undefined ? rest : { ...rest, [k]: v };
}

function withText(p: PenEntry, k: 'label', v: string): PenEntry {
  const { [k]: _old, ...rest } = p;
  return v.trim() ? { ...rest, [k]: v.trim() } : rest;
}
