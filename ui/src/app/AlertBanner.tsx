import type { ComponentChildren } from "preact";
import { CircleAlert } from "lucide-preact";

export function AlertBanner({ children, action, class: extra }: { children: ComponentChildren; action?: ComponentChildren; class?: string }) {
  return (
    <div class={extra ? `alert-banner ${extra}` : "alert-banner"} role="alert">
      <CircleAlert size={14} aria-hidden="true" class="alert-icon" />
      <span class="alert-text">{children}</span>
      {action}
    </div>
  );
}
