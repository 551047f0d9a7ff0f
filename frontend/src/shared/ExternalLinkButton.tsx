import type { ReactNode } from "react";
import { ExternalLink as ExternalLinkIcon } from "lucide-react";
import { ExternalLink } from "./ExternalLink";

export interface ExternalLinkButtonProps {
  url: string;
  children: ReactNode;
  className?: string;
  onError?: (failure: unknown) => void;
}

/** A link styled as a secondary button, with the external-link symbol after its label. */
export function ExternalLinkButton({ url, children, className = "button secondary", onError }: ExternalLinkButtonProps) {
  return (
    <ExternalLink href={url} className={className} onError={onError}>
      {children}
      <ExternalLinkIcon size={14} aria-hidden="true" />
    </ExternalLink>
  );
}
