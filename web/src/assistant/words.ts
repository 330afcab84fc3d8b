// What an approval card's request will do, in words: "Publish the screen Line 1 overview"
// rather than "POST /admin/pages/5/publish". The request stays under "What is sent".
// Pure: the card reads the subject's name itself and hands it in.

// The collections whose members the card names, with the word for one and the route
// that reads one (the name is its "name", or "username" for an account).
const SUBJECTS: Record<string, { noun: string; read: (id: string) => string }> = {
  pages: { noun: 'screen', read: (id) => `/admin/pages/${id}` },
  symbols: { noun: 'symbol', read: (id) => `/admin/symbols/${id}` },
  machines: { noun: 'machine', read: (id) => `/admin/machines/${id}` },
  users: { noun: 'user', read: (id) => `/admin/users/${id}` },
  'data-tables': { noun: 'data table', read: (id) => `/admin/data-tables/${id}` },
  'api-keys': { noun: 'API key', read: (id) => `/admin/api-keys/${id}` },
  notifications: { noun: 'notification rule', read: (id) => `/admin/notifications/${id}` },
  'sql-connections': { noun: 'database connection', read: (id) => `/admin/sql-connections/${id}` },
  recipes: { noun: 'recipe', read: (id) => `/app/recipes/${id}` },
  'report-dashboards': { noun: 'report dashboard', read: (id) => `/report-dashboards/${id}` },
};

// The path without /api/v1, query or fragment.
export function barePath(path: string): string {
  return path.replace(/^\/api\/v1(?=\/)/, '').replace(/[?#].*$/, '');
}

interface Parsed {
  coll: string;
  id: string;
  rest: string;
}

function parsePath(path: string): Parsed | null {
  const m = /^\/(?:admin|app)?\/?([a-z-]+)(?:\/([^/]+))?(?:\/(.*))?$/.exec(barePath(path));
  if (!m) return null;
  return { coll: m[1], id: m[2] ?? '', rest: m[3] ?? '' };
}

// The route that reads the subject of a request, for its name; '' when it has none.
export function subjectRoute(method: string, path: string): string {
  const p = parsePath(path);
  if (!p || !p.id || !/^\d+$/.test(p.id) || !SUBJECTS[p.coll]) return '';
  return method === 'GET' ? '' : SUBJECTS[p.coll].read(p.id);
}

// The subject's name from what its route answered.
export function subjectName(answer: unknown): string {
  if (!answer || typeof answer !== 'object') return '';
  const a = answer as Record<string, unknown>;
  const inner = a.machine && typeof a.machine === 'object' ? (a.machine as Record<string, unknown>) : a;
  for (const k of ['name', 'username']) if (typeof inner[k] === 'string' && inner[k]) return inner[k] as string;
  return '';
}

function bodyName(body: string): string {
  try {
    const b = JSON.parse(body) as Record<string, unknown>;
    for (const k of ['name', 'username']) if (b && typeof b[k] === 'string' && b[k]) return b[k] as string;
  } catch {
    // Not JSON: no name.
  }
  return '';
}

// The sentence for a request; '' when the request is not one the card knows, so the
// assistant's own words stand alone.
export function actionWords(method: string, path: string, name = '', body = ''): string {
  const p = parsePath(path);
  if (!p) return '';
  const subj = SUBJECTS[p.coll];
  if (!subj) return bare(method, p);
  const the = (noun: string) => (name ? `the ${noun} ${name}` : p.id && /^\d+$/.test(p.id) ? `${noun} #${p.id}` : `a ${noun}`);
  const it = the(subj.noun);
  const sub = p.rest;
  if (!p.id) {
    const named = bodyName(body);
    if (method === 'POST') return named ? `Add the ${subj.noun} ${named}` : `Add a ${subj.noun}`;
    return '';
  }
  if (p.coll === 'pages' || p.coll === 'symbols') {
    if (sub === 'publish') return `Publish ${it}`;
    if (sub === 'unpublish') return `Unpublish ${it}: operators no longer see it`;
    if (sub.startsWith('rollback')) return `Put ${it} back to an earlier version`;
    if (sub === 'grants') return `Change who may open ${it}`;
    if (sub === 'republish-usages') return `Update the screens that use ${it}`;
  }
  if (p.coll === 'machines') {
    if (sub === 'enable') return `Start polling ${it}`;
    if (sub === 'disable') return `Stop polling ${it}`;
    if (sub === 'config') return `Replace the groups and tags of ${it}`;
  }
  if (p.coll === 'data-tables') {
    if (sub === 'clear') return `Delete every row of ${it}`;
    if (sub.startsWith('columns/')) return `${method === 'DELETE' ? 'Drop' : 'Change'} a column of ${it}`;
  }
  if (p.coll === 'recipes') {
    if (sub === 'load') return `Load ${it} into its machine`;
    if (sub.startsWith('versions/')) return `Restore an earlier version of ${it}`;
  }
  if (p.coll === 'report-dashboards' && sub === 'email') return `E-mail ${it}`;
  if (sub === '') {
    if (method === 'DELETE') return `Delete ${it}`;
    if (method === 'PUT' || method === 'PATCH') return `Change ${it}`;
  }
  return '';
}

// Requests without a member: settings and the machine-value routes.
function bare(method: string, p: Parsed): string {
  const path = `/${p.coll}${p.id ? `/${p.id}` : ''}${p.rest ? `/${p.rest}` : ''}`;
  if (path === '/test-write') return 'Write a value to a machine tag';
  if (path.startsWith('/simulator/machines/')) return 'Control a simulated machine';
  if (path.startsWith('/tags/csv/import') || path.startsWith('/tags/import-file')) return 'Import tags into a machine';
  if (path === '/tag-replace') return 'Replace a tag on the screens that show it';
  if (path.startsWith('/settings')) return 'Change the server settings';
  if (path.startsWith('/alarm-audio')) return 'Change the alarm sounds';
  if (path.startsWith('/backups')) return method === 'DELETE' ? 'Delete a backup' : 'Make or restore a backup';
  if (path.startsWith('/redundancy')) return 'Change the redundancy set-up';
  if (path.startsWith('/remote-access')) return 'Change remote access';
  if (path.startsWith('/update')) return 'Install an update of the server';
  return '';
}
