// Binding expressions: the same check the server runs (byte offsets, the same sentences),
// plus a small tree the runtime evaluates against tag values and page parameters.
// The parser walks the UTF-8 bytes of the text so that every position matches the server's.

export type Scalar = number | string | boolean | null;

export interface ExprError {
  pos: number; // byte offset from 0
  msg: string;
}

export function exprErrorText(e: ExprError): string {
  return `${e.msg} (at character ${e.pos + 1})`;
}

export type Node =
  | { k: 'lit'; v: Scalar }
  | { k: 'tag'; ref: string }
  | { k: 'param'; name: string }
  | { k: 'un'; op: '!' | '-'; a: Node }
  | { k: 'bin'; op: string; a: Node; b: Node }
  | { k: 'cond'; c: Node; a: Node; b: Node }
  | { k: 'call'; fn: string; args: Node[] };

export interface ExprResult {
  ok: boolean;
  tags: string[];
  params: string[];
  error?: ExprError;
  tree?: Node;
}

export const MAX_EXPR_BYTES = 2000;
export const MAX_EXPR_NESTING = 64;

// name → [minimum, maximum]; -1: no limit.
const FUNCS: Record<string, [number, number]> = {
  abs: [1, 1], min: [2, -1], max: [2, -1], round: [1, 2], floor: [1, 1], ceil: [1, 1],
  clamp: [3, 3], if: [3, 3], concat: [1, -1], format: [2, 2], bit: [2, 2], now: [0, 0],
  pow: [2, 2], sqrt: [1, 1], exp: [1, 1], log: [1, 1], log10: [1, 1], sin: [1, 1],
  cos: [1, 1], tan: [1, 1], asin: [1, 1], acos: [1, 1], atan: [1, 1], atan2: [2, 2],
  pi: [0, 0], sum: [1, -1], avg: [1, -1], datetime: [1, 2],
};

const LEVELS: string[][] = [['||'], ['&&'], ['==', '!='], ['<=', '>=', '<', '>'], ['+', '-'], ['*', '/', '%']];

export const TAG_PATH_RE =
  /^(\$[a-zA-Z][a-zA-Z0-9_]{0,31}|[a-zA-Z0-9_-]{3,32})\.\$?[a-zA-Z][a-zA-Z0-9_]{0,62}$|^\$sys\.[a-z_]+$/;
export const PARAM_REF_RE = /^\$([a-zA-Z][a-zA-Z0-9_]{0,31})$/;

function argRule(min: number, max: number): string {
  if (min === max) return min === 1 ? '1 argument' : `${min} arguments`;
  if (max < 0) return `at least ${min} arguments`;
  return `${min} to ${max} arguments`;
}

const isBlank = (c: number) => c === 9 || c === 10 || c === 11 || c === 12 || c === 13 || c === 32 || c === 0x85 || c === 0xa0;
const isDigit = (c: number) => c >= 48 && c <= 57;
const isLetter = (c: number) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
const isWord = (c: number) => isLetter(c) || isDigit(c) || c === 95;

// The quoting of the server's messages: double quotes, backslash escapes, \xNN for a
// byte that is no valid UTF-8 and \u escapes for characters that cannot be printed.
export function quote(s: string): string {
  let out = '"';
  for (const ch of s) {
    const cp = ch.codePointAt(0)!;
    switch (ch) {
      case '"': out += '\\"'; continue;
      case '\\': out += '\\\\'; continue;
      case '\x07': out += '\\a'; continue;
      case '\b': out += '\\b'; continue;
      case '\f': out += '\\f'; continue;
      case '\n': out += '\\n'; continue;
      case '\r': out += '\\r'; continue;
      case '\t': out += '\\t'; continue;
      case '\v': out += '\\v'; continue;
    }
    if (cp < 0x20 || cp === 0x7f) out += '\\x' + cp.toString(16).padStart(2, '0');
    else if (cp >= 0x80 && cp < 0xa0) out += '\\u' + cp.toString(16).padStart(4, '0');
    else if (cp === 0xfffd && ch !== '\ufffd') out += '\\ufffd';
    else out += ch;
  }
  return out + '"';
}

// Unicode white space as the server trims it (U+0085 included, U+FEFF not).
const WS = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const TRIM_RE = new RegExp(`^[${WS}]+|[${WS}]+$`, 'g');
export function trimSpace(s: string): string {
  return s.replace(TRIM_RE, '');
}

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder();

class Parser {
  private pos = 0;
  readonly tags: string[] = [];
  readonly params: string[] = [];
  err: ExprError | null = null;
  constructor(private readonly s: Uint8Array) {}

  private fail(pos: number, msg: string): null {
    this.err = { pos, msg };
    return null;
  }
  private at(i: number): number {
    return i < this.s.length ? this.s[i] : 0;
  }
  private skip(): void {
    while (this.pos < this.s.length && isBlank(this.s[this.pos])) this.pos++;
  }
  private peek(op: string): boolean {
    this.skip();
    for (let i = 0; i < op.length; i++) if (this.at(this.pos + i) !== op.charCodeAt(i) || this.pos + i >= this.s.length) return false;
    return true;
  }
  private text(from: number, to: number): string {
    return fromUtf8.decode(this.s.subarray(from, to));
  }
  private byteText(c: number): string {
    return quote(String.fromCharCode(c));
  }

  run(): Node | null {
    const n = this.expr(0);
    if (!n) return null;
    this.skip();
    if (this.pos < this.s.length) return this.fail(this.pos, 'Unexpected ' + this.byteText(this.s[this.pos]));
    return n;
  }

  private expr(level: number): Node | null {
    if (level > MAX_EXPR_NESTING) return this.fail(this.pos, 'The expression is nested too deeply');
    const c = this.binary(0, level);
    if (!c) return null;
    if (!this.peek('?')) return c;
    this.pos++;
    const a = this.expr(level + 1);
    if (!a) return null;
    if (!this.peek(':')) return this.fail(this.pos, "Expected ':' in a condition ? a : b");
    this.pos++;
    const b = this.expr(level + 1);
    if (!b) return null;
    return { k: 'cond', c, a, b };
  }

  private operand(lvl: number, level: number): Node | null {
    return lvl + 1 === LEVELS.length ? this.unary(level) : this.binary(lvl + 1, level);
  }

  private binary(lvl: number, level: number): Node | null {
    let a = this.operand(lvl, level);
    if (!a) return null;
    for (;;) {
      let matched = '';
      for (const op of LEVELS[lvl]) {
        if (!this.peek(op)) continue;
        if ((op === '<' || op === '>') && this.at(this.pos + 1) === 61) continue;
        matched = op;
        break;
      }
      if (matched === '') break;
      this.pos += matched.length;
      const b = this.operand(lvl, level);
      if (!b) return null;
      a = { k: 'bin', op: matched, a, b };
    }
    if (this.peek('=') && !this.peek('==')) return this.fail(this.pos, 'Use == to compare; assignment is not allowed');
    return a;
  }

  private unary(level: number): Node | null {
    if (level > MAX_EXPR_NESTING) return this.fail(this.pos, 'The expression is nested too deeply');
    if ((this.peek('!') && this.at(this.pos + 1) !== 61) || this.peek('-')) {
      const op = this.s[this.pos] === 33 ? '!' : '-';
      this.pos++;
      const a = this.unary(level + 1);
      return a ? { k: 'un', op, a } : null;
    }
    return this.primary(level);
  }

  private primary(level: number): Node | null {
    this.skip();
    const s = this.s;
    if (this.pos >= s.length) return this.fail(s.length, 'The expression ends too early');
    const c = s[this.pos];
    if (c === 34 || c === 39) return this.str(c);
    if (c === 36) return this.param();
    if (c === 40) {
      this.pos++;
      const n = this.expr(level + 1);
      if (!n) return null;
      if (!this.peek(')')) return this.fail(this.pos, "Missing ')'");
      this.pos++;
      return n;
    }
    if (isDigit(c) || c === 46) return this.number();
    if (isLetter(c) || c === 95) return this.name(level);
    if (c === 123) return this.tagRef();
    return this.fail(this.pos, 'Unexpected ' + this.byteText(c));
  }

  private str(q: number): Node | null {
    const s = this.s;
    const out: number[] = [];
    for (let i = this.pos + 1; i < s.length; ) {
      if (s[i] === 92) {
        if (i + 1 < s.length) out.push(s[i + 1]);
        i += 2;
      } else if (s[i] === q) {
        this.pos = i + 1;
        return { k: 'lit', v: fromUtf8.decode(new Uint8Array(out)) };
      } else {
        out.push(s[i]);
        i++;
      }
    }
    return this.fail(s.length, 'Missing closing quote');
  }

  private param(): Node | null {
    const dollar = this.pos++;
    const start = this.pos;
    while (this.pos < this.s.length && isWord(this.s[this.pos])) this.pos++;
    if (this.pos === start) return this.fail(this.pos, 'Expected a parameter name after $');
    if (this.at(this.pos) === 46) return this.fail(dollar, 'Put tag references in braces: {' + this.text(dollar, this.s.length) + '}');
    const name = this.text(start, this.pos);
    this.params.push(name);
    return { k: 'param', name };
  }

  private number(): Node | null {
    const s = this.s;
    const start = this.pos;
    let dot = false;
    while (this.pos < s.length && (isDigit(s[this.pos]) || s[this.pos] === 46)) {
      if (s[this.pos] === 46) {
        if (dot) return this.fail(this.pos, 'A number has two decimal points');
        dot = true;
      }
      this.pos++;
    }
    const mantissaEnd = this.pos;
    let expText = '';
    if (this.at(this.pos) === 101 || this.at(this.pos) === 69) {
      this.pos++;
      const es = this.pos;
      if (this.at(this.pos) === 43 || this.at(this.pos) === 45) this.pos++;
      while (this.pos < s.length && isDigit(s[this.pos])) this.pos++;
      expText = this.text(es, this.pos);
    }
    if (this.pos - start === 1 && s[start] === 46) return this.fail(start, "Unexpected '.'");
    // "1e" and "1e+" are well formed: a missing exponent counts as 0.
    let m = this.text(start, mantissaEnd);
    if (m === '.' || m === '') m = '0';
    const e = /\d/.test(expText) ? expText : '0';
    return { k: 'lit', v: Number(`${m}e${e}`) };
  }

  private name(level: number): Node | null {
    const s = this.s;
    const start = this.pos;
    while (this.pos < s.length && isWord(s[this.pos])) this.pos++;
    const word = this.text(start, this.pos);
    if (word === 'true') return { k: 'lit', v: true };
    if (word === 'false') return { k: 'lit', v: false };
    const f = Object.prototype.hasOwnProperty.call(FUNCS, word) ? FUNCS[word] : undefined;
    if (!f) return this.fail(start, `Unknown name ${quote(word)}. Tags go in braces, e.g. {cnc_01.speed}`);
    if (this.peek('.') || this.peek('[')) return this.fail(this.pos, 'Member access is not allowed');
    if (!this.peek('(')) return this.fail(this.pos, `${word} needs parentheses: ${word}(\u2026)`);
    this.pos++;
    const args: Node[] = [];
    if (this.peek(')')) {
      this.pos++;
    } else {
      for (;;) {
        const a = this.expr(level + 1);
        if (!a) return null;
        args.push(a);
        if (this.peek(')')) {
          this.pos++;
          break;
        }
        if (!this.peek(',')) return this.fail(this.pos, `Expected ',' or ')' in ${word}(\u2026)`);
        this.pos++;
      }
    }
    const [min, max] = f;
    if (args.length < min || (max >= 0 && args.length > max)) return this.fail(start, `${word} takes ${argRule(min, max)}`);
    return { k: 'call', fn: word, args };
  }

  private tagRef(): Node | null {
    const open = this.pos;
    const close = this.s.indexOf(125, open + 1);
    if (close < 0) return this.fail(open, "Missing '}' after a tag reference");
    const ref = trimSpace(this.text(open + 1, close));
    if (!TAG_PATH_RE.test(ref) && !PARAM_REF_RE.test(ref))
      return this.fail(open, `${quote(ref)} is not a tag path like {cnc_01.speed} or {$machine.speed}`);
    this.tags.push(ref);
    this.pos = close + 1;
    return { k: 'tag', ref };
  }
}

// Checks and compiles one expression. A string is taken as its UTF-8 bytes.
export function parseExpr(text: string | Uint8Array): ExprResult {
  const bytes = typeof text === 'string' ? utf8.encode(text) : text;
  const asText = typeof text === 'string' ? text : fromUtf8.decode(text);
  if (trimSpace(asText) === '') return { ok: false, tags: [], params: [], error: { pos: 0, msg: 'The expression is empty' } };
  if (bytes.length > MAX_EXPR_BYTES) return { ok: false, tags: [], params: [], error: { pos: 0, msg: 'The expression is too long' } };
  const p = new Parser(bytes);
  const tree = p.run();
  if (!tree || p.err) return { ok: false, tags: [], params: [], error: p.err ?? { pos: 0, msg: 'The expression is empty' } };
  return { ok: true, tags: p.tags, params: p.params, tree };
}

// --- Evaluation ------------------------------------------------------------------------
//
// Values are numbers, texts, booleans and null. A missing or unusable value is null and
// stays null through arithmetic, so a component shows "no value" instead of a wrong one.
// Numbers that are not finite (0/0, sqrt(-1), x/0) become null as well.

export interface EvalEnv {
  tag(ref: string): Scalar | undefined;
  param(name: string): Scalar | undefined;
  now?: () => number;
}

function num(v: Scalar): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'boolean') return v ? 1 : 0;
  if (typeof v === 'string') {
    if (v.trim() === '') return null;
    const n = Number(v);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

export function truthy(v: Scalar): boolean {
  if (v === null) return false;
  if (typeof v === 'boolean') return v;
  if (typeof v === 'number') return v !== 0 && !Number.isNaN(v);
  return v !== '' && v !== '0' && v.toLowerCase() !== 'false';
}

function fin(n: number): number | null {
  return Number.isFinite(n) ? n : null;
}

export function toText(v: Scalar): string {
  if (v === null) return '';
  if (typeof v === 'number') return String(v);
  return String(v);
}

function equal(a: Scalar, b: Scalar): boolean {
  if (a === null || b === null) return a === b;
  if (typeof a === 'string' && typeof b === 'string') return a === b;
  // A number compared with a boolean or a numeric text compares as numbers.
  const x = num(a);
  const y = num(b);
  if (x !== null && y !== null) return x === y;
  return toText(a) === toText(b);
}

function compare(op: string, a: Scalar, b: Scalar): Scalar {
  if (a === null || b === null) return null;
  let r: number;
  if (typeof a === 'string' && typeof b === 'string' && (num(a) === null || num(b) === null)) {
    r = a < b ? -1 : a > b ? 1 : 0;
  } else {
    const x = num(a);
    const y = num(b);
    if (x === null || y === null) return null;
    r = x - y;
  }
  switch (op) {
    case '<': return r < 0;
    case '<=': return r <= 0;
    case '>': return r > 0;
    default: return r >= 0;
  }
}

function arith(op: string, a: Scalar, b: Scalar): Scalar {
  if (op === '+' && (typeof a === 'string' || typeof b === 'string') && (num(a) === null || num(b) === null)) {
    if (a === null || b === null) return null;
    return toText(a) + toText(b);
  }
  const x = num(a);
  const y = num(b);
  if (x === null || y === null) return null;
  switch (op) {
    case '+': return fin(x + y);
    case '-': return fin(x - y);
    case '*': return fin(x * y);
    case '/': return y === 0 ? null : fin(x / y);
    default: return y === 0 ? null : fin(x % y);
  }
}

function roundTo(x: number, digits: number): number {
  const d = Math.max(0, Math.min(12, Math.trunc(digits)));
  const f = 10 ** d;
  // Half away from zero, as people round.
  return (Math.sign(x) * Math.round(Math.abs(x) * f + Number.EPSILON * f)) / f;
}

// format(value, decimals) or format(value, "0.00"): a fixed number of decimals.
function formatNum(v: Scalar, spec: Scalar): Scalar {
  const x = num(v);
  if (x === null) return null;
  let d = 0;
  if (typeof spec === 'string') {
    const i = spec.indexOf('.');
    d = i < 0 ? 0 : spec.length - i - 1;
  } else {
    d = num(spec) ?? 0;
  }
  d = Math.max(0, Math.min(12, Math.trunc(d)));
  return roundTo(x, d).toFixed(d);
}

function pad(n: number, w = 2): string {
  return String(n).padStart(w, '0');
}

// datetime(ms since 1970 [, "date" | "time" | "datetime"]): local calendar text.
function datetimeText(v: Scalar, what: Scalar): Scalar {
  const x = num(v);
  if (x === null) return null;
  const d = new Date(x);
  if (Number.isNaN(d.getTime())) return null;
  const date = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  if (what === 'date') return date;
  if (what === 'time') return time;
  return `${date} ${time}`;
}

export function evaluate(n: Node, env: EvalEnv): Scalar {
  switch (n.k) {
    case 'lit':
      return n.v;
    case 'tag': {
      const v = env.tag(n.ref);
      return v === undefined ? null : v;
    }
    case 'param': {
      const v = env.param(n.name);
      return v === undefined ? null : v;
    }
    case 'un': {
      const a = evaluate(n.a, env);
      if (n.op === '!') return a === null ? null : !truthy(a);
      const x = num(a);
      return x === null ? null : fin(-x);
    }
    case 'cond':
      return truthy(evaluate(n.c, env)) ? evaluate(n.a, env) : evaluate(n.b, env);
    case 'bin': {
      if (n.op === '&&') {
        const a = evaluate(n.a, env);
        return truthy(a) ? truthy(evaluate(n.b, env)) : false;
      }
      if (n.op === '||') {
        const a = evaluate(n.a, env);
        return truthy(a) ? true : truthy(evaluate(n.b, env));
      }
      const a = evaluate(n.a, env);
      const b = evaluate(n.b, env);
      switch (n.op) {
        case '==': return equal(a, b);
        case '!=': return !equal(a, b);
        case '<': case '<=': case '>': case '>=': return compare(n.op, a, b);
        default: return arith(n.op, a, b);
      }
    }
    case 'call':
      return call(n.fn, n.args, env);
  }
}

function call(fn: string, args: Node[], env: EvalEnv): Scalar {
  if (fn === 'if') return truthy(evaluate(args[0], env)) ? evaluate(args[1], env) : evaluate(args[2], env);
  const v = args.map((a) => evaluate(a, env));
  const nums = () => v.map(num);
  const one = (f: (x: number) => number): Scalar => {
    const x = num(v[0]);
    return x === null ? null : fin(f(x));
  };
  switch (fn) {
    case 'abs': return one(Math.abs);
    case 'floor': return one(Math.floor);
    case 'ceil': return one(Math.ceil);
    case 'sqrt': return one(Math.sqrt);
    case 'exp': return one(Math.exp);
    case 'log': return one(Math.log);
    case 'log10': return one(Math.log10);
    case 'sin': return one(Math.sin);
    case 'cos': return one(Math.cos);
    case 'tan': return one(Math.tan);
    case 'asin': return one(Math.asin);
    case 'acos': return one(Math.acos);
    case 'atan': return one(Math.atan);
    case 'pi': return Math.PI;
    case 'now': return (env.now ?? Date.now)();
    case 'round': {
      const x = num(v[0]);
      if (x === null) return null;
      const d = v.length > 1 ? num(v[1]) : 0;
      return d === null ? null : roundTo(x, d);
    }
    case 'min':
    case 'max':
    case 'sum':
    case 'avg': {
      const xs = nums();
      if (xs.some((x) => x === null)) return null;
      const ns = xs as number[];
      if (fn === 'min') return Math.min(...ns);
      if (fn === 'max') return Math.max(...ns);
      const s = ns.reduce((a, b) => a + b, 0);
      return fin(fn === 'sum' ? s : s / ns.length);
    }
    case 'clamp': {
      const [x, lo, hi] = nums();
      if (x === null || lo === null || hi === null) return null;
      return Math.min(Math.max(x, lo), hi);
    }
    case 'pow': {
      const [x, y] = nums();
      return x === null || y === null ? null : fin(x ** y);
    }
    case 'atan2': {
      const [y, x] = nums();
      return x === null || y === null ? null : fin(Math.atan2(y, x));
    }
    case 'bit': {
      const [x, b] = nums();
      if (x === null || b === null || b < 0 || b > 52) return null;
      return Math.floor(Math.trunc(x) / 2 ** Math.trunc(b)) % 2 !== 0;
    }
    case 'concat':
      return v.map(toText).join('');
    case 'format':
      return formatNum(v[0], v[1]);
    case 'datetime':
      return datetimeText(v[0], v.length > 1 ? v[1] : null);
  }
  return null;
}
