// The list screens' common parts: the loading and failure lines, the empty state, the
// table with its header row and actions column, and the buttons under a form.
import type { Key, ReactNode } from 'react';
import { ErrorNotice, Spinner } from './controls';

// What a list needs to know of its query (a TanStack query result fits).
export interface ListQuery<T> {
  isPending: boolean;
  error: unknown;
  data?: readonly T[];
}

export function EmptyState({ title, text }: { title: string; text: string }) {
  return (
    <div className="empty">
      <h3>{title}</h3>
      <p>{text}</p>
    </div>
  );
}

// The spinner while the list loads, then each failure (the load's first, then the
// actions'), worded by the server.
export function ListStatus({ pending, loading = 'Loading…', errors }: { pending: boolean; loading?: string; errors: readonly unknown[] }) {
  return (
    <>
      {pending ? <Spinner label={loading} /> : null}
      {errors.map((e, i) => (
        <ErrorNotice key={i} error={e} />
      ))}
    </>
  );
}

export interface Column<T> {
  header: ReactNode;
  cell: (row: T) => ReactNode;
  // Numbers are right-aligned in the header and the cells.
  num?: boolean;
  // Classes of the cells only (the header stays plain), or of each row's cell.
  className?: string | ((row: T) => string | undefined);
  // Classes of the header cell (a column of checkboxes).
  headClass?: string;
  // A cell's tooltip (where its value comes from).
  title?: (row: T) => string | undefined;
}

interface TableProps<T> {
  rows: readonly T[];
  columns: readonly Column<T>[];
  rowKey: (row: T, index: number) => Key;
  // Data attributes the tests and the pages' scripts find a row by.
  rowData?: (row: T) => Record<`data-${string}`, string>;
  // A class of the whole row (a marked or selected one).
  rowClass?: (row: T) => string | undefined;
  // A muted line across the table when there is no row; without it the body stays empty.
  emptyText?: string;
  // The buttons at the row's right end, under a header only screen readers read.
  actions?: (row: T) => ReactNode;
  label?: string;
  // Classes of the table beside "grid" (a screen's own column widths).
  className?: string;
  // Inside the framed, scrolling box of the admin screens (the default), or bare.
  wrap?: boolean;
}

export function ListTable<T>({ rows, columns, rowKey, rowData, rowClass, emptyText, actions, label, className, wrap = true }: TableProps<T>) {
  const cls = (c: Column<T>, r: T) => [c.num ? 'num' : '', (typeof c.className === 'function' ? c.className(r) : c.className) ?? ''].filter(Boolean).join(' ') || undefined;
  const table = (
    <table className={className ? `grid ${className}` : 'grid'} aria-label={label}>
      <thead>
        <tr>
          {columns.map((c, i) => (
            <th key={i} scope="col" className={[c.num ? 'num' : '', c.headClass ?? ''].filter(Boolean).join(' ') || undefined}>
              {c.header}
            </th>
          ))}
          {actions ? (
            <th scope="col" className="col-actions">
              <span className="sr-only">Actions</span>
            </th>
          ) : null}
        </tr>
      </thead>
      <tbody>
        {emptyText !== undefined && rows.length === 0 ? (
          <tr>
            <td colSpan={columns.length + (actions ? 1 : 0)} className="muted">
              {emptyText}
            </td>
          </tr>
        ) : null}
        {rows.map((r, i) => (
          <tr key={rowKey(r, i)} {...rowData?.(r)} className={rowClass?.(r)}>
            {columns.map((c, i) => (
              <td key={i} className={cls(c, r)} title={c.title?.(r)}>
                {c.cell(r)}
              </td>
            ))}
            {actions ? <td className="col-actions">{actions(r)}</td> : null}
          </tr>
        ))}
      </tbody>
    </table>
  );
  return wrap ? <div className="table-wrap">{table}</div> : table;
}

interface ListViewProps<T> extends Omit<TableProps<T>, 'rows'> {
  query: ListQuery<T>;
  // The rows shown, when they are a filtered view of the query's.
  rows?: readonly T[];
  loading?: string;
  // Failures of the screen's actions, shown under the load's own.
  errors?: readonly unknown[];
  // Shown instead of the table when there is no row; without it an empty table shows.
  empty?: ReactNode;
  // Between the failures and the table (notices, a side panel).
  children?: ReactNode;
}

// A whole list: loading, failures, the empty state or the table.
export function ListView<T>({ query, rows, loading, errors = [], empty, children, ...table }: ListViewProps<T>) {
  const shown = rows ?? query.data ?? [];
  return (
    <>
      <ListStatus pending={query.isPending} loading={loading} errors={[query.error, ...errors]} />
      {children}
      {query.data ? empty && shown.length === 0 ? empty : <ListTable rows={shown} {...table} /> : null}
    </>
  );
}

interface ActionsProps {
  onCancel?: () => void;
  cancelLabel?: string;
  // The framed cancel button of the designer's dialogs instead of the bare one.
  framedCancel?: boolean;
  // The main button; without it the row has only the cancel button.
  label?: string;
  // While the request runs the main button is off and may say so.
  pending?: boolean;
  pendingLabel?: string;
  disabled?: boolean;
  kind?: 'primary' | 'danger';
  // A plain button; without it the main button submits the form.
  onClick?: () => void;
  // Further buttons, before the cancel and the main one.
  children?: ReactNode;
}

// The row of buttons that ends a form or a dialog.
export function FormActions({ onCancel, cancelLabel = 'Cancel', framedCancel, label, pending = false, pendingLabel, disabled, kind = 'primary', onClick, children }: ActionsProps) {
  return (
    <div className="form__actions">
      {children}
      {onCancel ? (
        <button type="button" className={framedCancel ? 'btn' : 'btn btn--ghost'} onClick={onCancel}>
          {cancelLabel}
        </button>
      ) : null}
      {label !== undefined ? (
        <button type={onClick ? 'button' : 'submit'} className={`btn btn--${kind}`} disabled={pending || disabled} onClick={onClick}>
          {pending && pendingLabel ? pendingLabel : label}
        </button>
      ) : null}
    </div>
  );
}
