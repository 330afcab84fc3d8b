// The printed-form widgets on screen: what a person types here is printed into the PDF
// and kept with a saved copy. Fields filled from the data are filled when printing.
import type { Widget } from './api';
import { acrossOf, fieldsOf, gridCells, gridColumnsOf, rowCountOf, setGridCell, typedKind, typedSource } from './forms';

export const FORM_KINDS = new Set(['fields', 'grid', 'checks', 'signatures']);

const FILLED: Record<string, string> = { made: 'the printing date', column: 'from the logged rows', period: 'the period shown', tag: 'from the tag history' };

export function FormWidget({ w, value, onChange }: { w: Widget; value: unknown; onChange: (v: unknown) => void }) {
  const p = w.props ?? {};
  const title = w.title || w.kind;
  if (w.kind === 'fields') {
    const fields = fieldsOf(p);
    if (fields.length === 0) return null;
    const typed = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
    return (
      <div className="dform__fields" style={{ gridTemplateColumns: `repeat(${acrossOf(p)}, minmax(0, 1fr))` }}>
        {fields.map((f, i) => (
          <label key={i} className="dform__field">
            <span className="dform__label">{f.label}</span>
            {typedSource(f.source) ? (
              <input value={typeof typed[f.label] === 'string' ? (typed[f.label] as string) : ''} onChange={(e) => onChange({ ...typed, [f.label]: e.target.value })} />
            ) : (
              <span className="dform__filled">{f.source === 'text' ? f.text : `(${FILLED[f.source] ?? f.source})`}</span>
            )}
          </label>
        ))}
      </div>
    );
  }
  if (w.kind === 'grid') {
    const cols = gridColumnsOf(p);
    if (cols.length === 0) return null;
    const n = rowCountOf(p);
    const cells = gridCells(cols, n, p.rowTexts, value);
    return (
      <div className="table-wrap">
        <table className="grid grid--dense dform__grid">
          <thead>
            <tr>
              {cols.map((c, j) => (
                <th key={j}>{c.name}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {cells.map((row, i) => (
              <tr key={i}>
                {cols.map((c, j) =>
                  typedKind(c.kind) ? (
                    <td key={j}>
                      {c.options.length ? (
                        <select aria-label={`${c.name}, row ${i + 1}`} value={row[j]} onChange={(e) => onChange(setGridCell(value, n, cols.length, i, j, e.target.value))}>
                          <option value="" />
                          {c.options.map((o) => (
                            <option key={o}>{o}</option>
                          ))}
                        </select>
                      ) : (
                        <input aria-label={`${c.name}, row ${i + 1}`} value={row[j]} inputMode={c.kind === 'number' ? 'decimal' : undefined} onChange={(e) => onChange(setGridCell(value, n, cols.length, i, j, e.target.value))} />
                      )}
                    </td>
                  ) : (
                    <td key={j} className={c.kind === 'avg' || c.kind === 'dev' ? 'num mono' : undefined}>
                      {row[j]}
                    </td>
                  ),
                )}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    );
  }
  if (w.kind === 'checks') {
    const options = Array.isArray(p.options) ? p.options.filter((o): o is string => typeof o === 'string') : [];
    if (options.length === 0) return null;
    return (
      <div className="dform__checks" role="radiogroup" aria-label={title}>
        {options.map((o) => (
          <label key={o} className="dform__check">
            <input type="radio" name={`dchk-${w.id}`} checked={value === o} onChange={() => onChange(o)} />
            {o}
          </label>
        ))}
        {typeof value === 'string' && value !== '' ? (
          <button type="button" className="btn btn--small btn--ghost" onClick={() => onChange('')}>
            Clear
          </button>
        ) : null}
      </div>
    );
  }
  if (w.kind === 'signatures') {
    const boxes = Array.isArray(p.boxes) ? p.boxes.filter((o): o is string => typeof o === 'string') : [];
    if (boxes.length === 0) return null;
    return (
      <div className="dform__signs">
        {boxes.map((b, i) => (
          <div key={i} className="dform__sign">
            <span className="dform__label">{b}</span>
            <div className="dform__signarea">signed on paper</div>
          </div>
        ))}
      </div>
    );
  }
  return null;
}
