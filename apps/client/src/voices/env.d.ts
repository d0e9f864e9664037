// Build-time settings of the voices.
interface ImportMetaEnv {
  /** The model hub's base address; the public hub when unset. */
  readonly VITE_MODEL_HUB?: string;
}
