// Components whose data belongs to parts this server does not run: each says which, in
// its own box, so a plant sees what is missing rather than an empty space.
import { createElement, type ReactNode } from 'react';
import { Unavailable, type WidgetProps } from '../Renderer';

export const MISSING_WORDS: Record<string, string> = {
};

export const MISSING: Record<string, (w: WidgetProps) => ReactNode> = Object.fromEntries(
  Object.entries(MISSING_WORDS).map(([t, why]) => [t, ({ c }: WidgetProps) => createElement(Unavailable, { c, why })]),
);
