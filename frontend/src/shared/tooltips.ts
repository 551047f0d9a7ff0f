/**
 * The web engine looks for the tooltip under the pointer only when the pointer moves (or the page
 * scrolls under it): a dialog that opens under a resting pointer, as after a drop, would keep the
 * tooltip of the card beneath it drawn over the dialog. Scrolling an invisible layer over the whole
 * window makes the engine look again at once; the layer goes before it is ever drawn.
 */
export function refreshTooltip(): void {
  if (typeof document === "undefined" || !document.body) return;
  const layer = document.createElement("div");
  layer.setAttribute("aria-hidden", "true");
  layer.style.cssText = "position: fixed; inset: 0; overflow: scroll; opacity: 0; pointer-events: none";
  const content = document.createElement("div");
  content.style.height = "200%";
  layer.append(content);
  document.body.append(layer);
  layer.scrollTop = 1;
  layer.remove();
}
