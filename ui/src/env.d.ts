declare const __TAVLO_SERVICE_ORIGIN__: string;
declare const __TAVLO_AUTH_URL__: string;
declare const __TAVLO_AUTH_PUBLISHABLE_KEY__: string;
