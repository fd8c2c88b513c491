import { Component, h, type ComponentType, type FunctionComponent } from "preact";

/**
 * Draws `inner` again only when a prop changed identity. (The compat layer's `memo` would
 * also install its React emulation on every element of the page.)
 */
export function memo<P extends object>(inner: FunctionComponent<P>): ComponentType<P> {
  class Memo extends Component<P> {
    override shouldComponentUpdate(next: P): boolean {
      const prev = this.props as Record<string, unknown>;
      const keys = Object.keys(next);
      if (keys.length !== Object.keys(prev).length) return true;
      return keys.some((k) => (next as Record<string, unknown>)[k] !== prev[k]);
    }
    override render() {
      return h(inner, this.props);
    }
  }
  return Memo;
}
