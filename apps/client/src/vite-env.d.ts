/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_API_BASE?: string;
  readonly VITE_SITE_BASE?: string;
}

interface ImportMetaEnv {
  /** The crew's one STUN server ("stun:host:port"); none when unset. */
  readonly VITE_CREW_STUN?: string;
}
