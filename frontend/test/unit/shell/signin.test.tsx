import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { SignInPanel, formatSignInCode } from "../../../src/launcher/profile/SignInPanel";
import { AccountRequestError } from "../../../src/shared/api/client";
import { deferred, signInClient } from "../helpers";

const double = window.__ZOVA_DOUBLE__!;
const START = { id: "req-1", secret: "s3cret", code: "ABCDEFGHIJ", expiresInSeconds: 600 };

let scripted: ReturnType<typeof signInClient>;
let onSession: ReturnType<typeof vi.fn<(token: string) => void>>;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  scripted = signInClient();
  onSession = vi.fn<(token: string) => void>();
});

function renderPanel(expired = false) {
  return render(<SignInPanel client={scripted.client} onSession={onSession} onLibrary={() => undefined} expired={expired} />);
}

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function startSignIn(answer: unknown = START) {
  scripted.begin.mockResolvedValueOnce(answer);
  fireEvent.click(screen.getByRole("button", { name: /Sign in with browser/ }));
  await flush();
}

describe("starting", () => {
  it("shows the code, opens the browser on the sign-in page, and keeps the secret out of the address", async () => {
    renderPanel();
    await startSignIn();
    expect(screen.getByRole("heading", { name: "Finish in your browser" })).toBeInTheDocument();
    expect(screen.getByLabelText("Launcher sign-in code")).toHaveTextContent("ABCDE-FGHIJ");
    const opened = double.callsOf("plugin:opener|open_url");
    expect(opened).toEqual([expect.objectContaining({ args: { url: "http://127.0.0.1:9/account?launcher=req-1&channel=nightly" } })]);
    expect(JSON.stringify(double.calls)).not.toContain("s3cret");
    expect(screen.getByRole("link", { name: /Open browser/ })).toHaveAttribute(
      "href",
      "http://127.0.0.1:9/account?launcher=req-1&channel=nightly",
    );
  });

  it("keeps the request when the browser does not open, and Open browser retries", async () => {
    double.answer("plugin:opener|open_url", { error: "Not allowed to open url" });
    renderPanel();
    await startSignIn();
    expect(screen.getByRole("alert")).toHaveTextContent("Couldn’t open your browser. Try Open browser again.");
    expect(screen.getByLabelText("Launcher sign-in code")).toBeInTheDocument();
    double.answer("plugin:opener|open_url", { value: null });
    fireEvent.click(screen.getByRole("link", { name: /Open browser/ }));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(double.callsOf("plugin:opener|open_url")).toHaveLength(2);
  });

  it.each([
    ["no lifetime", { ...START, expiresInSeconds: undefined }],
    ["a zero lifetime", { ...START, expiresInSeconds: 0 }],
    ["a negative lifetime", { ...START, expiresInSeconds: -5 }],
    ["a lifetime as text", { ...START, expiresInSeconds: "600" }],
    ["no secret", { ...START, secret: undefined }],
    ["an empty code", { ...START, code: "" }],
    ["a numeric id", { ...START, id: 7 }],
    ["no object", null],
  ])("treats a start answer with %s as a failed start", async (_name, answer) => {
    renderPanel();
    await startSignIn(answer);
    expect(screen.getByRole("alert")).toHaveTextContent("Couldn’t reach the ZOVA account service. Try again.");
    expect(screen.getByRole("button", { name: /Sign in with browser/ })).toBeEnabled();
    expect(double.callsOf("plugin:opener|open_url")).toHaveLength(0);
  });

  it.each([
    [
      "the service's text",
      new AccountRequestError(429, "Too many attempts. Try again in a minute."),
      "Too many attempts. Try again in a minute.",
    ],
    ["a transport failure", new TypeError("fetch failed"), "Couldn’t reach the ZOVA account service. Try again."],
  ])("shows %s when the start fails", async (_name, failure, text) => {
    renderPanel();
    scripted.begin.mockRejectedValueOnce(failure);
    fireEvent.click(screen.getByRole("button", { name: /Sign in with browser/ }));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent(text);
  });

  it("ignores a second click while starting and aborts the start when the panel goes away", async () => {
    const view = renderPanel();
    const answer = deferred<unknown>();
    scripted.begin.mockReturnValueOnce(answer.promise);
    fireEvent.click(screen.getByRole("button", { name: /Sign in with browser/ }));
    const button = screen.getByRole("button", { name: /Starting sign-in…/ });
    expect(button).toHaveAttribute("aria-disabled", "true");
    fireEvent.click(button);
    expect(scripted.begin).toHaveBeenCalledTimes(1);
    const signal = scripted.begin.mock.calls[0][0]!;
    view.unmount();
    expect(signal.aborted).toBe(true);
    answer.resolve(START);
    await flush();
    expect(double.callsOf("plugin:opener|open_url")).toHaveLength(0);
  });

  it("says the session expired only when nothing else is to be said", async () => {
    renderPanel(true);
    expect(screen.getByRole("status")).toHaveTextContent("Your session expired. Sign in again.");
  });
});

describe("polling", () => {
  it("polls 3 s after the start and 3 s after each poll has ended, then hands the token over", async () => {
    renderPanel();
    await startSignIn();
    const slow = deferred<unknown>();
    scripted.poll
      .mockReturnValueOnce(slow.promise)
      .mockResolvedValueOnce({ status: "approved" })
      .mockResolvedValueOnce({ status: "approved", token: "tok_en-1" });

    await advance(2_999);
    expect(scripted.poll).toHaveBeenCalledTimes(0);
    await advance(1);
    expect(scripted.poll).toHaveBeenCalledTimes(1);
    expect(scripted.poll.mock.calls[0][0]).toEqual({ id: "req-1", secret: "s3cret", code: "ABCDEFGHIJ", expiresInSeconds: 600 });
    await advance(5_000); // the first poll is still in flight: nothing new is sent
    expect(scripted.poll).toHaveBeenCalledTimes(1);
    slow.resolve({ status: "pending" });
    await flush();
    await advance(3_000);
    expect(scripted.poll).toHaveBeenCalledTimes(2); // "approved" without a token: not yet approved
    await advance(3_000);
    expect(scripted.poll).toHaveBeenCalledTimes(3);
    expect(onSession).toHaveBeenCalledWith("tok_en-1");
    await advance(30_000);
    expect(scripted.poll).toHaveBeenCalledTimes(3);
  });

  it("tolerates failures until the deadline, then gives up before sending", async () => {
    renderPanel();
    await startSignIn({ ...START, expiresInSeconds: 10 });
    scripted.poll.mockRejectedValue(new AccountRequestError(503, "ZOVA API returned HTTP 503"));
    await advance(9_000);
    expect(scripted.poll).toHaveBeenCalledTimes(3);
    scripted.poll.mockResolvedValue({ status: "approved", token: "late" });
    await advance(3_000);
    expect(scripted.poll).toHaveBeenCalledTimes(3);
    expect(onSession).not.toHaveBeenCalled();
    expect(screen.getByRole("alert")).toHaveTextContent("This sign-in expired. Start again to get a new code.");
    expect(screen.getByRole("heading", { name: "Sign in to ZOVA" })).toBeInTheDocument();
  });

  it("drops the request on 404 with the service's text", async () => {
    renderPanel();
    await startSignIn();
    scripted.poll.mockRejectedValueOnce(new AccountRequestError(404, "ZOVA API returned HTTP 404"));
    await advance(3_000);
    expect(screen.getByRole("alert")).toHaveTextContent("ZOVA API returned HTTP 404");
    await advance(10_000);
    expect(scripted.poll).toHaveBeenCalledTimes(1);
  });

  it("stops on cancel: the poll in flight is aborted and its late answer changes nothing", async () => {
    renderPanel();
    await startSignIn();
    const late = deferred<unknown>();
    scripted.poll.mockReturnValueOnce(late.promise);
    await advance(3_000);
    const signal = scripted.poll.mock.calls[0][1]!;
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(signal.aborted).toBe(true);
    late.resolve({ status: "approved", token: "late-token" });
    await advance(10_000);
    expect(onSession).not.toHaveBeenCalled();
    expect(scripted.poll).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

it.each([
  ["ABCDEFGHIJ", "ABCDE-FGHIJ"],
  ["ABCDE", "ABCDE-"],
  ["ABC", "ABC-"],
  ["ABCDEFG", "ABCDE-FG"],
])("shows the code %s as %s", (code, shown) => {
  expect(formatSignInCode(code)).toBe(shown);
});
