// The page-side building blocks shared by both pages. It knows nothing of the back end: whatever
// it needs from the shell comes in through callbacks.
export { LANGS, LANG_CODES, isLangCode, type LangCode } from './langs';
export { createThemeStore, prefersDarkTheme, type ThemeStore, type ThemePref } from './themeStore';
export { createLangStore, fill, type LangStore, type Dict, type TextValues } from './langStore';
export {
  UpdateController,
  type UpdaterAdapter,
  type UpdateSnapshot,
  type CheckResult,
  type FoundUpdate,
} from './updateController';
export { useUpdater } from './useUpdater';
export { WinHeader } from './WinHeader';
export { ConfirmDialog } from './ConfirmDialog';
export { GeneralSettings } from './GeneralSettings';
export { AboutPanel } from './AboutPanel';
export { UpdateDialog } from './UpdateDialog';
export { TrayMenu, type TrayMenuItem } from './TrayMenu';
export { SegmentedControl } from './SegmentedControl';
export { SettingRow } from './SettingRow';
export { focusFirstField, keepTabInside, tabbables, useFocusTrap } from './focusTrap';
