// How values read inside edit sentences.

// 0.8 reads 80%; halves round up.
export function formatVolume(value: number): string {
  return `${Math.round(value * 100)}%`;
}

// -0.25 reads 25% L.
export function formatPan(value: number): string {
  const percent = Math.round(Math.abs(value) * 100);
  if (percent === 0) return "center";
  return `${percent}% ${value < 0 ? "L" : "R"}`;
}

// One decimal, nearest to the exact binary value, a tie going to the larger: exactly how
// toFixed rounds (120.25 reads 120.3).
export function formatTempo(value: number): string {
  return value.toFixed(1);
}

// The shortest decimal that reads back as the same number: 4, 2.5.
export function formatPlainNumber(value: number): string {
  return String(value);
}
