// The maker's pages and support address behind the About links; set by the build.
declare const __MWK_TERMS_URL__: string;
declare const __MWK_PRIVACY_URL__: string;
declare const __MWK_SUPPORT_EMAIL__: string;

export const TERMS_URL = __MWK_TERMS_URL__;
export const PRIVACY_URL = __MWK_PRIVACY_URL__;
export const SUPPORT_EMAIL = __MWK_SUPPORT_EMAIL__;
