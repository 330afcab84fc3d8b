// Text on a drawn page never falls below a size a person can read at a glance: a page
// drawn smaller than its own size (a 1920 px page on a 1280 px screen) keeps its layout
// and its text grows, in canvas pixels, until it reaches that size on screen.

// The smallest text on screen, in CSS pixels.
export const MIN_TEXT_PX = 13;

// The custom property the canvas carries: the smallest text in the canvas's own pixels.
export const MIN_TEXT_VAR = '--rt-min-text';

// The smallest text in canvas pixels for a canvas drawn at the given scale.
export function minTextAt(scale: number): number {
  if (!(scale > 0) || !Number.isFinite(scale)) return MIN_TEXT_PX;
  return Math.round((MIN_TEXT_PX / scale) * 10) / 10;
}

// A font size set in the document, raised to the canvas's smallest text.
export function readableSize(px: number): string {
  return `max(${px}px, var(${MIN_TEXT_VAR}, 0px))`;
}

// The operator's screen a page is designed against: the runtime's drawing area of a
// 1280 x 800 browser window with the operator menu open (as measured there).
export const REFERENCE_BOX: [number, number] = [1000, 562];

// The smallest text in canvas pixels of a page as the reference screen draws it, which
// the designer draws too so that a page looks there as it will at run time.
export function designTextFloor(c: { width?: number; height?: number; scaleMode?: string } | undefined): number {
  return minTextAt(referenceScale(c));
}

export function referenceScale(c: { width?: number; height?: number; scaleMode?: string } | undefined): number {
  const w = typeof c?.width === 'number' && c.width > 0 ? c.width : 1920;
  const h = typeof c?.height === 'number' && c.height > 0 ? c.height : 1080;
  return canvasScale({ width: w, height: h, scaleMode: c?.scaleMode }, REFERENCE_BOX[0], REFERENCE_BOX[1]);
}

// The scale of a canvas in a box of the given size, as its scale mode asks.
export function canvasScale(c: { width: number; height: number; scaleMode?: string }, boxW: number, boxH: number): number {
  if (!(c.width > 0) || !(c.height > 0) || !(boxW > 0)) return 1;
  if (c.scaleMode === 'none') return 1;
  if (c.scaleMode === 'fitWidth') return boxW / c.width;
  if (!(boxH > 0)) return boxW / c.width;
  return Math.min(boxW / c.width, boxH / c.height);
}

// A new page fills that area at a scale where the default text reads well.
export const NEW_PAGE_SIZE: [number, number] = [1280, 720];
