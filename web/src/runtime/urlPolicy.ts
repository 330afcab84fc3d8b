// Which outside web addresses a screen may open or embed: the same rule the server
// applies in its page checks (same scheme, host in any case and port, and a path at or
// below an entry of the site's list of allowed addresses).

export const NOT_ALLOWED = "This address is not on the site's list of allowed addresses";

interface WebURL {
  scheme: string;
  host: string;
  port: string;
  path: string;
}

function parseWebURL(text: string): WebURL | null {
  if (text === '' || /[\\ \u0000-\u001f\u007f]/.test(text)) return null;
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)/.exec(text);
  if (!m) return null;
  const scheme = m[1].toLowerCase();
  if (scheme !== 'http' && scheme !== 'https') return null;
  if (m[2].includes('@')) return null;
  let u: URL;
  try {
    u = new URL(text);
  } catch {
    return null;
  }
  if (u.hostname === '') return null;
  // The raw path: URL resolves dot steps itself, which cleanPath does the same way.
  const rest = text.slice(m[0].length);
  const path = rest.split(/[?#]/, 1)[0];
  const port = u.port;
  return { scheme, host: m[2].replace(/:\d*$/, '').toLowerCase(), port, path };
}

function webPort(u: WebURL): string {
  if (u.port !== '') return u.port;
  return u.scheme === 'https' ? '443' : '80';
}

export function cleanPath(path: string): string {
  if (path === '') return '/';
  const steps: string[] = [];
  for (const seg of path.split('/')) {
    if (seg === '..') steps.pop();
    else if (seg !== '' && seg !== '.') steps.push(seg);
  }
  if (steps.length === 0) return '/';
  let out = '/' + steps.join('/');
  if (path.endsWith('/')) out += '/';
  return out;
}

// Whether address lies under the allowed entry (trimmed).
export function urlUnder(address: string, allowed: string): boolean {
  const u = parseWebURL(address);
  const a = parseWebURL(allowed.trim());
  if (!u || !a) return false;
  if (u.scheme !== a.scheme || u.host !== a.host || webPort(u) !== webPort(a)) return false;
  const ap = cleanPath(a.path);
  const up = cleanPath(u.path);
  if (ap === '/') return true;
  if (ap.endsWith('/')) return up.startsWith(ap);
  return up === ap || up.startsWith(ap + '/');
}

// Whether url is under any entry of the list (the sign-in answer's runtime.allowedUrls).
export function urlAllowed(url: string, allowed: unknown): boolean {
  const list = Array.isArray(allowed) ? allowed.filter((x): x is string => typeof x === 'string') : [];
  return list.some((entry) => urlUnder(url, entry));
}
