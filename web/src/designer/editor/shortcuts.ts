// The editor's keyboard shortcuts, as one table from key to command so the key handling
// and its tests read the same list. Ctrl stands for Cmd on a Mac.
export type Shortcut =
  | { kind: 'undo' | 'redo' | 'save' | 'copy' | 'cut' | 'paste' | 'duplicate' | 'delete' | 'selectAll' | 'deselect' | 'front' | 'back' | 'group' | 'ungroup' }
  | { kind: 'nudge'; dx: number; dy: number; fine: boolean }
  | { kind: 'rotate'; by: number }
  | { kind: 'zoom'; by: 1 | -1 };

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

const ARROWS: Record<string, [number, number]> = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

export const SHORTCUT_HELP: [string, string][] = [
  ['Ctrl+Z / Ctrl+Shift+Z or Ctrl+Y', 'Undo / redo'],
  ['Ctrl+S', 'Save the draft'],
  ['Ctrl+C, Ctrl+X, Ctrl+V', 'Copy, cut, paste (also into another page)'],
  ['Ctrl+D', 'Duplicate'],
  ['Delete', 'Remove'],
  ['Arrows (Shift: 1 px)', 'Move by the grid'],
  ['Ctrl+A / Escape', 'Select all / nothing'],
  ['Ctrl+G / Ctrl+Shift+G', 'Group / ungroup'],
  ['Ctrl+] / Ctrl+[', 'To front / to back'],
  ['R / Shift+R', 'Turn 15° clockwise / anticlockwise'],
  ['+ / -', 'Zoom in / out'],
];

export function shortcutOf(e: KeyLike): Shortcut | null {
  const mod = e.ctrlKey || e.metaKey;
  const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (mod && !e.altKey) {
    switch (k) {
      case 'z':
        return { kind: e.shiftKey ? 'redo' : 'undo' };
      case 'y':
        return { kind: 'redo' };
      case 's':
        return { kind: 'save' };
      case 'c':
        return { kind: 'copy' };
      case 'x':
        return { kind: 'cut' };
      case 'v':
        return { kind: 'paste' };
      case 'd':
        return { kind: 'duplicate' };
      case 'a':
        return { kind: 'selectAll' };
      case 'g':
        return { kind: e.shiftKey ? 'ungroup' : 'group' };
      case ']':
        return { kind: 'front' };
      case '[':
        return { kind: 'back' };
    }
    return null;
  }
  if (mod || e.altKey) return null;
  if (ARROWS[e.key]) {
    const [dx, dy] = ARROWS[e.key];
    return { kind: 'nudge', dx, dy, fine: e.shiftKey };
  }
  switch (k) {
    case 'Delete':
    case 'Backspace':
      return { kind: 'delete' };
    case 'Escape':
      return { kind: 'deselect' };
    case 'r':
      return { kind: 'rotate', by: e.shiftKey ? -15 : 15 };
    case '+':
    case '=':
      return { kind: 'zoom', by: 1 };
    case '-':
      return { kind: 'zoom', by: -1 };
  }
  return null;
}
