// The gestures of a hold-to-run control: held with the main pointer button or with
// Space/Enter, let go when either is let go, when the control loses focus, when the
// window loses focus or the page is hidden or left, and when the pointer is cancelled
// or its capture is lost. A control that lets go on leaving also ends the hold when the
// pointer leaves it; the pointer is captured (so a release outside still arrives), and
// under capture the browser sends no leave, so leaving is judged from where it moves.
import { useEffect, useRef } from 'react';
import type { KeyboardEvent, PointerEvent, SyntheticEvent } from 'react';

export interface HoldGestureOptions {
  press(): void;
  release(): void;
  releaseOnLeave?: boolean;
}

export interface HoldHandlers {
  onPointerDown(e: PointerEvent<HTMLElement>): void;
  onPointerUp(): void;
  onPointerCancel(): void;
  onLostPointerCapture(): void;
  onPointerMove?(e: PointerEvent<HTMLElement>): void;
  onPointerLeave?(): void;
  onKeyDown(e: KeyboardEvent<HTMLElement>): void;
  onKeyUp(e: KeyboardEvent<HTMLElement>): void;
  onBlur(): void;
  onContextMenu(e: SyntheticEvent): void;
}

export function isHoldKey(e: { key: string }): boolean {
  return e.key === ' ' || e.key === 'Enter';
}

export function useHoldGestures(o: HoldGestureOptions): HoldHandlers {
  // The page-wide listeners live as long as the control and call what it gives now.
  const cur = useRef(o);
  cur.current = o;
  useEffect(() => {
    const stop = () => cur.current.release();
    const hidden = () => {
      if (document.visibilityState === 'hidden') cur.current.release();
    };
    window.addEventListener('blur', stop);
    window.addEventListener('pagehide', stop);
    document.addEventListener('visibilitychange', hidden);
    return () => {
      window.removeEventListener('blur', stop);
      window.removeEventListener('pagehide', stop);
      document.removeEventListener('visibilitychange', hidden);
    };
  }, []);

  const release = () => cur.current.release();
  const h: HoldHandlers = {
    onPointerDown: (e) => {
      if (e.button !== 0) return;
      e.currentTarget.setPointerCapture?.(e.pointerId);
      cur.current.press();
    },
    onPointerUp: release,
    onPointerCancel: release,
    onLostPointerCapture: release,
    onKeyDown: (e) => {
      if (isHoldKey(e) && !e.repeat) {
        e.preventDefault();
        cur.current.press();
      }
    },
    onKeyUp: (e) => {
      if (isHoldKey(e)) release();
    },
    onBlur: release,
    onContextMenu: (e) => e.preventDefault(),
  };
  if (o.releaseOnLeave) {
    h.onPointerLeave = release;
    h.onPointerMove = (e) => {
      const r = e.currentTarget.getBoundingClientRect();
      // Only a real position counts: some pointers report none.
      if (!Number.isFinite(e.clientX) || !Number.isFinite(e.clientY) || (r.width === 0 && r.height === 0)) return;
      if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) release();
    };
  }
  return h;
}
