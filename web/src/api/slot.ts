// Per-tab session slots: each browser tab keeps a sign-in of its own under a random slot
// name that survives reloads of the tab (sessionStorage) and is sent with every request.
// A tab opened from another carries the opener's slot in the query parameter `from`.

export const SLOT_KEY = 'kelvanor.slot';
const KEY = SLOT_KEY;
const ALPHABET = 'abcdefghijklmnopqrstuvwxyz0123456789';
const SLOT_RE = /^[a-z0-9]{4,16}$/;

export function validSlot(s: string | null | undefined): s is string {
  return typeof s === 'string' && SLOT_RE.test(s);
}

export function newSlot(random: (n: number) => Uint8Array = randomBytes): string {
  // 252 is the largest multiple of 36 below 256: rejecting bytes above it keeps the
  // letters and digits equally likely.
  let out = '';
  while (out.length < 6) {
    for (const b of random(12)) {
      if (b < 252 && out.length < 6) out += ALPHABET[b % 36];
    }
  }
  return out;
}

function randomBytes(n: number): Uint8Array {
  const a = new Uint8Array(n);
  crypto.getRandomValues(a);
  return a;
}

export interface TabSlot {
  slot: string;
  // The opener's slot to claim from on this load, when the address carried one.
  from: string | null;
}

// Reads or draws this tab's slot and takes `from` out of the address bar, so that a
// reload does not claim again from the opener.
export function tabSlot(storage: Storage = sessionStorage, loc: Location = location): TabSlot {
  let slot = storage.getItem(KEY);
  if (!validSlot(slot)) {
    slot = newSlot();
    storage.setItem(KEY, slot);
  }
  const url = new URL(loc.href);
  const from = url.searchParams.get('from');
  if (url.searchParams.has('from')) {
    url.searchParams.delete('from');
    try {
      history.replaceState(history.state, '', url.pathname + url.search + url.hash);
    } catch {
      // Not fatal: the address keeps the parameter.
    }
  }
  return { slot, from: validSlot(from) && from !== slot ? from : null };
}
