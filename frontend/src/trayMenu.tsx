import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './tokens.css';

function TrayMenu() {
  return <div className="tray-frame">Birch Run</div>;
}

createRoot(document.getElementById('tray-root')!).render(
  <StrictMode>
    <TrayMenu />
  </StrictMode>,
);
