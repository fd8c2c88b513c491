// Browser tests and the typing benchmark count component draws through a function the page
// finds on the window before it loads; without one this costs a property read.
type Probe = (component: string, key?: string) => void;

export function countRender(component: string, key?: string): void {
  (globalThis as { __tavloRenderProbe?: Probe }).__tavloRenderProbe?.(component, key);
}
