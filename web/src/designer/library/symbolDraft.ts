// A symbol's drawing edited with the page editor's canvas and panels: the symbol seen as a
// page of its size and parameters, and its components put back into the symbol's draft.
import type { ApiClient } from '../../api/client';
import type { PageDocument, SymbolDocument } from '../../runtime/document';
import { libraryApi } from './api';

export function symbolAsPage(s: SymbolDocument): PageDocument {
  return {
    schemaVersion: 1,
    id: s.id,
    name: s.name,
    canvas: { width: s.width, height: s.height, grid: 8, scaleMode: 'fit' },
    parameters: Array.isArray(s.parameters) ? s.parameters : [],
    components: Array.isArray(s.components) ? s.components : [],
    popups: [],
  };
}

// Only the drawing changes here: name, size and parameters stay as the symbol has them.
export function drawnSymbol(base: SymbolDocument, page: PageDocument): SymbolDocument {
  return { ...base, components: page.components };
}

// Saves the drawing under the revision it was loaded at; the new revision comes back.
export async function saveDrawing(api: ApiClient, symbolId: number, rev: number, base: SymbolDocument, page: PageDocument): Promise<number> {
  const r = await libraryApi.saveSymbol(api, symbolId, rev, drawnSymbol(base, page));
  return r.draftRev;
}
