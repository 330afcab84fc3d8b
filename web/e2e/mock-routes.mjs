// The routes of a mock area, [method, pattern, fn] each, answered the one way: fn's answer is
// the JSON body (200), [status, body], null for 204, undefined when fn answered itself, and
// false when the request is not the area's after all.
export async function answerRoute(routes, sendJSON, req, res, url, p) {
  for (const [method, re, fn] of routes) {
    if (req.method !== method) continue;
    const m = re.exec(p);
    if (!m) continue;
    const out = await fn(req, res, url, p, m);
    if (out === false) return false;
    if (out === undefined) return true;
    if (out === null) {
      res.statusCode = 204;
      res.end();
    } else if (Array.isArray(out) && typeof out[0] === 'number' && out.length === 2) {
      sendJSON(res, out[0], out[1]);
    } else {
      sendJSON(res, 200, out);
    }
    return true;
  }
  return false;
}
