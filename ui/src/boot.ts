// The document's top-bar skeleton paints while the sidebar's code loads; the code is not held
// back for that paint, which is not something the producer can use.
import "./styles.css";
import { readSessionEarly } from "./auth/earlySession";

const SVG = "http://www.w3.org/2000/svg";

// The alert-circle pictogram drawn by hand: the icon set lives in the chunk that failed.
function alertIcon(): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  for (const [k, v] of Object.entries({ width: "14", height: "14", viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": "2", "stroke-linecap": "round", class: "alert-icon", "aria-hidden": "true" })) {
    svg.setAttribute(k, v);
  }
  const circle = document.createElementNS(SVG, "circle");
  circle.setAttribute("cx", "12");
  circle.setAttribute("cy", "12");
  circle.setAttribute("r", "10");
  svg.append(circle);
  for (const [x1, y1, x2, y2] of [["12", "8", "12", "12"], ["12", "16", "12.01", "16"]]) {
    const line = document.createElementNS(SVG, "line");
    line.setAttribute("x1", x1);
    line.setAttribute("y1", y1);
    line.setAttribute("x2", x2);
    line.setAttribute("y2", y2);
    svg.append(line);
  }
  return svg;
}

/** Puts the failure where the app would have been, so the window is not left as a skeleton. */
export function showBootFailure(root: HTMLElement | null, err: unknown): void {
  if (!root) return;
  const banner = document.createElement("div");
  banner.className = "alert-banner boot-error";
  banner.setAttribute("role", "alert");
  const text = document.createElement("span");
  text.className = "alert-text";
  const detail = err instanceof Error && err.message ? err.message : String(err);
  text.textContent = `Could not load the Tavlo sidebar: ${detail}`;
  banner.append(alertIcon(), text);
  root.replaceChildren(banner);
}

readSessionEarly();

import("./main").catch((err: unknown) => showBootFailure(document.getElementById("root"), err));
