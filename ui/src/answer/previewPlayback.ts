// One render preview at a time holds a media pipeline. A pipeline (its threads and decoded
// buffers) costs the page a few MiB, so a long session that kept one per player it had ever
// played would grow without end; starting a preview lets go of the one before it.

type Release = () => void;

let holder: Release | null = null;

/** Makes `release` the preview that plays; the one before it is released first. */
export function claimPlayback(release: Release): void {
  if (holder === release) return;
  const before = holder;
  holder = release;
  before?.();
}

/** Forgets `release` if it still holds playback (its player is gone). */
export function dropPlayback(release: Release): void {
  if (holder === release) holder = null;
}
