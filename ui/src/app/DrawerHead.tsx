import type { ComponentChildren } from "preact";
import { X } from "lucide-preact";

export function DrawerHead({
  title,
  closeLabel,
  onClose,
  children,
}: {
  title: string;
  closeLabel: string;
  onClose: () => void;
  children?: ComponentChildren;
}) {
  return (
    <div class="drawer-head">
      <h2 class="drawer-title">{title}</h2>
      <div class="drawer-head-actions">
        {children}
        <button type="button" class="btn btn-icon btn-ghost" aria-label={closeLabel} onClick={onClose}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}
