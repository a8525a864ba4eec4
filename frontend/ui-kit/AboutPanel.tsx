import { PRIVACY_URL, SUPPORT_EMAIL, TERMS_URL } from './links';

export interface AboutLabels {
  appName: string;
  version: string;
  checkUpdate: string;
  checking: string;
  terms: string;
  privacy: string;
  contact: string;
  report: string;
  aboutHint?: string;
  openLogs?: string;
  openLogsBtn?: string;
}

function OutIcon() {
  return (
    <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.2">
      <path d="M5 2H2v8h8V7M7 2h3v3M10 2L5.5 6.5" />
    </svg>
  );
}

export function AboutPanel(props: {
  labels: AboutLabels;
  appName: string;
  version: string;
  checking?: boolean;
  updateHidden?: boolean;
  onUpdateCheck?: () => void;
  onOpenLogs?: () => void;
  onOpenUrl: (url: string) => void;
  reportSubject: string;
}) {
  const { labels } = props;
  const links: [string, string][] = [
    [labels.terms, TERMS_URL],
    [labels.privacy, PRIVACY_URL],
    [labels.contact, `mailto:${SUPPORT_EMAIL}`],
    [labels.report, `mailto:${SUPPORT_EMAIL}?subject=${encodeURIComponent(props.reportSubject)}`],
  ];
  return (
    <div className="mwk-about">
      <div className="mwk-about-row mwk-about-head">
        <span className="mwk-about-label">{labels.appName}</span>
        <span className="mwk-about-value">{props.appName}</span>
      </div>
      <div className="mwk-about-row">
        <span className="mwk-about-label">{labels.version}</span>
        {!props.updateHidden && (
          <>
            <span className="mwk-about-value">v{props.version || '…'}</span>
            {props.onUpdateCheck && (
              <button
                type="button"
                className="mwk-btn mwk-btn-secondary mwk-btn-sm"
                disabled={props.checking}
                onClick={props.onUpdateCheck}
              >
                {props.checking ? labels.checking : labels.checkUpdate}
              </button>
            )}
          </>
        )}
      </div>
      {links.map(([label, url]) => (
        <button key={label} type="button" className="mwk-about-row mwk-about-link" onClick={() => props.onOpenUrl(url)}>
          <span>{label}</span>
          <OutIcon />
        </button>
      ))}
      {labels.openLogs && props.onOpenLogs && (
        <div className="mwk-about-row">
          <span className="mwk-about-label">{labels.openLogs}</span>
          <button type="button" className="mwk-btn mwk-btn-secondary mwk-btn-sm" onClick={props.onOpenLogs}>
            {labels.openLogsBtn ?? labels.openLogs}
          </button>
        </div>
      )}
      {labels.aboutHint && <div className="mwk-about-hint">{labels.aboutHint}</div>}
    </div>
  );
}
