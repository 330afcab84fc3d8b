// A modal dialog over the page, closed with Escape or a click beside it. It is drawn at
// the document's top, so that a dialog opened from a scaled operator screen covers the
// window and not only that screen's box.
import { useEffect, useId, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

export function Dialog({
  title,
  onClose,
  wide,
  full,
  children,
}: {
  title: string;
  onClose: () => void;
  wide?: boolean;
  // For side-by-side tables and long forms: most of the screen's width.
  full?: boolean;
  children: ReactNode;
}) {
  const id = useId();
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  }, [onClose]);
  return createPortal(
    <div className="dialog-backdrop" role="presentation" onClick={onClose}>
      <div
        className={full ? 'dialog dialog--wide dialog--full' : wide ? 'dialog dialog--wide' : 'dialog'}
        role="dialog"
        aria-modal="true"
        aria-labelledby={id}
        onClick={(e) => e.stopPropagation()}
      >
        <h2 id={id}>{title}</h2>
        {children}
      </div>
    </div>,
    document.body,
  );
}

// The foot of a dialog that only shows something: one button, which closes it.
export function CloseRow({ onClose, kind }: { onClose: () => void; kind?: 'ghost' | 'primary' }) {
  return (
    <div className="form__actions">
      <button type="button" className={kind ? `btn btn--${kind}` : 'btn'} onClick={onClose}>
        Close
      </button>
    </div>
  );
}
