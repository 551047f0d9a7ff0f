import { render, screen } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { ExternalLink } from "../../../src/shared/ExternalLink";
import { openExternalUrl } from "../../../src/shared/bridge/bridge";

it("opens links and addresses in a new window without opener or referrer outside the shell", async () => {
  render(<ExternalLink href="https://zova.example/a">A</ExternalLink>);
  const link = screen.getByRole("link", { name: "A" });
  expect(link).toHaveAttribute("target", "_blank");
  expect(link).toHaveAttribute("rel", "noreferrer");
  const click = new MouseEvent("click", { bubbles: true, cancelable: true });
  link.dispatchEvent(click);
  expect(click.defaultPrevented).toBe(false);

  const open = vi.spyOn(window, "open").mockReturnValue(null);
  await openExternalUrl("https://store.steampowered.com/app/10");
  expect(open).toHaveBeenCalledWith("https://store.steampowered.com/app/10", "_blank", "noopener,noreferrer");
});
