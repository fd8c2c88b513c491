// Build-time settings, fixed into the bundle by Vite.
export const SERVICE_ORIGIN: string = __TAVLO_SERVICE_ORIGIN__;
export const AUTH_URL: string = __TAVLO_AUTH_URL__;
export const AUTH_PUBLISHABLE_KEY: string = __TAVLO_AUTH_PUBLISHABLE_KEY__;
