interface UuidSource {
  randomUUID?: () => string;
}

export function makeId(
  prefix: string,
  runtime: UuidSource | null = globalThis.crypto ?? null,
  now: () => number = Date.now,
): string {
  if (runtime && typeof runtime.randomUUID === "function") return `${prefix}-${runtime.randomUUID()}`;
  return `${prefix}-${now()}-${Math.random().toString(36).slice(2, 8)}`;
}
