// Addresses of the prompter's screens, kept apart so that the reader's frame can name
// them without bringing the prompter's actions.

/** The play address of a script, started at once by the screen. */
export function goLivePath(scriptId: string): string {
  return "/prompter/play/" + encodeURIComponent(scriptId) + "?golive=1";
}
