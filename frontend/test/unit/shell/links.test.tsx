import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ExternalLink } from "../../../src/shared/ExternalLink";

const double = window.__ZOVA_DOUBLE__!;

describe("external links in the desktop shell", () => {
  it("open through the shell's opener instead of navigating", async () => {
    render(<ExternalLink href="https://store.steampowered.com/app/10">Steam</ExternalLink>);
    const link = screen.getByRole("link", { name: "Steam" });
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await waitFor(() =>
      expect(double.callsOf("plugin:opener|open_url").map((c) => c.args)).toEqual([{ url: "https://store.steampowered.com/app/10" }]),
    );
  });

  it("report the opener's refusal", async () => {
    double.answer("plugin:opener|open_url", { error: "Not allowed to open url https://x.example/" });
    const onError = vi.fn();
    render(
      <ExternalLink href="https://x.example/" onError={onError}>
        X
      </ExternalLink>,
    );
    fireEvent.click(screen.getByRole("link", { name: "X" }));
    await waitFor(() => expect(onError).toHaveBeenCalledWith("Not allowed to open url https://x.example/"));
  });

  it.each(["javascript:alert(1)", "http://tracker.example/", "file:///etc/passwd", "", 7])("are not made from %j", (href) => {
    render(<ExternalLink href={href}>Text</ExternalLink>);
    expect(screen.queryByRole("link")).toBeNull();
    expect(screen.getByText("Text")).toBeInTheDocument();
  });
});
