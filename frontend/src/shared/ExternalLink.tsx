import type { MouseEvent, ReactNode } from "react";
import { inDesktopShell, openExternalUrl } from "./bridge/bridge";
import { safeLinkUrl } from "./api/client";

export interface ExternalLinkProps {
  /** An address, possibly from the API: only https (loopback http in test builds) becomes a link. */
  href: unknown;
  className?: string;
  children: ReactNode;
  /** Called with the opener's refusal inside the desktop shell. */
  onError?: (failure: unknown) => void;
}

/**
 * A link that leaves the launcher. Inside the desktop shell a click goes to the shell's
 * opener; in a plain browser the link opens a new window without a referrer. An address
 * that is not safe to open renders the content without a link.
 */
export function ExternalLink({ href, className, children, onError }: ExternalLinkProps) {
  const url = safeLinkUrl(href);
  if (!url) return <span className={className}>{children}</span>;
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    if (!inDesktopShell) return;
    event.preventDefault();
    openExternalUrl(url).catch((failure: unknown) => onError?.(failure));
  };
  return (
    <a className={className} href={url} target="_blank" rel="noreferrer" onClick={onClick}>
      {children}
    </a>
  );
}
