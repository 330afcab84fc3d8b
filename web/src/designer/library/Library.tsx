// The designer's library under /admin/library: symbols, templates, images and models,
// the operator menu, kiosk rotations, and the tag and project tools.
import { NavLink, Navigate, Route, Routes } from 'react-router';
import '../designer.css';
import './library.css';
import { AssetList, TemplateList } from './Assets';
import { KioskRotations, MenuEditor } from './Navigation';
import { SymbolDraw } from './SymbolDraw';
import { SymbolEdit, SymbolList } from './Symbols';
import { TagTools } from './TagTools';

const TABS: [string, string][] = [
  ['symbols', 'Symbols'],
  ['templates', 'Templates'],
  ['assets', 'Images and models'],
  ['menu', 'Operator menu'],
  ['kiosk', 'Kiosk rotations'],
  ['tags', 'Tags and project'],
];

export function Library() {
  return (
    <div className="page">
      <nav className="tabs lib-tabs" aria-label="Library">
        {TABS.map(([to, label]) => (
          <NavLink key={to} to={`/admin/library/${to}`} className={({ isActive }) => (isActive ? 'tab tab--on' : 'tab')}>
            {label}
          </NavLink>
        ))}
      </nav>
      <Routes>
        <Route index element={<Navigate to="symbols" replace />} />
        <Route path="symbols" element={<SymbolList />} />
        <Route path="symbols/:id" element={<SymbolEdit />} />
        <Route path="symbols/:id/draw" element={<SymbolDraw />} />
        <Route path="templates" element={<TemplateList />} />
        <Route path="assets" element={<AssetList />} />
        <Route path="menu" element={<MenuEditor />} />
        <Route path="kiosk" element={<KioskRotations />} />
        <Route path="tags" element={<TagTools />} />
      </Routes>
    </div>
  );
}
