// What the panels need of the page beside the component they edit.
import { createContext, useContext } from 'react';
import type { Parameter } from '../../runtime/document';

export interface PageInfo {
  parameters: Parameter[];
}

const Ctx = createContext<PageInfo>({ parameters: [] });
export const PageInfoProvider = Ctx.Provider;
export const usePageInfo = () => useContext(Ctx);
