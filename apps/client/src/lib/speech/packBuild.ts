// Whether this build carries the voice pack, decided when the page is built: a build
// made without one says so instead of offering a download that can only fail.
declare const __NORVELA_VOICE_PACK__: boolean | undefined;

/** True unless the build was made without the pack (pages built outside the app's config count as having it). */
export const VOICE_PACK_IN_BUILD: boolean = typeof __NORVELA_VOICE_PACK__ === "boolean" ? __NORVELA_VOICE_PACK__ : true;

export const NO_PACK_IN_BUILD_TEXT =
  "This build of Norvela came without the speech model, so voice tracking isn’t available in it.";
