import { Component, type ReactNode } from "react";

interface ViewBoundaryProps {
  /** What the view shows instead when drawing it failed. */
  fallback: ReactNode;
  children: ReactNode;
}

/**
 * Keeps a failure while drawing one view or tab (malformed data it did not expect) inside it: the
 * frame, the sidebar, the tab bar and the other views stay. A new key starts it over.
 */
export class ViewBoundary extends Component<ViewBoundaryProps, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  render() {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}
