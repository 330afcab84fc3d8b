// An expression's check as the server words it, with the place it points at as an index
// into the text the designer typed (the checker counts UTF-8 bytes).
import { exprErrorText, parseExpr } from '../../runtime/expr';

export interface ExprProblem {
  message: string;
  index: number;
}

const utf8 = new TextEncoder();

export function indexOfByte(text: string, byte: number): number {
  let b = 0;
  let i = 0;
  for (const ch of text) {
    if (b >= byte) return i;
    b += utf8.encode(ch).length;
    i += ch.length;
  }
  return text.length;
}

export function exprProblem(text: string): ExprProblem | undefined {
  const r = parseExpr(text);
  if (r.ok || !r.error) return undefined;
  return { message: exprErrorText(r.error), index: indexOfByte(text, r.error.pos) };
}
