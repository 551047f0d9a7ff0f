import { Component, useState, type ReactNode } from "react";
import { act, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { deferredPart } from "../../../src/launcher/common/deferred";

/** A module the test hands over when it chooses, or fails. */
function pendingModule() {
  let settle!: { resolve: (module: { Counter: typeof Counter }) => void; reject: (failure: unknown) => void };
  let loads = 0;
  const load = () => {
    loads += 1;
    return new Promise<{ Counter: typeof Counter }>((resolve, reject) => {
      settle = { resolve, reject };
    });
  };
  return { load, settle: () => settle, loads: () => loads };
}

function Counter({ label }: { label: string }) {
  const [count, setCount] = useState(0);
  return (
    <button type="button" onClick={() => setCount(count + 1)}>
      {label} {count}
    </button>
  );
}

let fallbacks = 0;
function StandIn() {
  fallbacks += 1;
  return <p>waiting</p>;
}

class Failure extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    return this.state.failed ? <p>unavailable</p> : this.props.children;
  }
}

describe("a deferred part", () => {
  it("shows its stand-in until its module arrives, then keeps the same instance", async () => {
    const module = pendingModule();
    const Part = deferredPart(module.load, "Counter", <StandIn />);
    const view = render(<Part label="Shelf" />);
    expect(screen.getByText("waiting")).toBeInTheDocument();
    await act(async () => module.settle().resolve({ Counter }));
    await act(async () => screen.getByRole("button", { name: "Shelf 0" }).click());
    // The module is loaded now: the mounted part keeps its state through new props.
    view.rerender(<Part label="Shelf!" />);
    expect(screen.getByRole("button", { name: "Shelf! 1" })).toBeInTheDocument();
    expect(module.loads()).toBe(1);
  });

  it("renders at once, never its stand-in, once preloaded", async () => {
    const module = pendingModule();
    const Part = deferredPart(module.load, "Counter", <StandIn />);
    const loaded = Part.preload();
    module.settle().resolve({ Counter });
    await loaded;
    fallbacks = 0;
    render(<Part label="Store" />);
    expect(screen.getByRole("button", { name: "Store 0" })).toBeInTheDocument();
    expect(fallbacks).toBe(0);
    expect(module.loads()).toBe(1);
  });

  it("leaves a failed load to the view's error boundary and loads again on the next mount", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const module = pendingModule();
    const Part = deferredPart(module.load, "Counter", <StandIn />);
    const failed = Part.preload();
    module.settle().reject(new Error("chunk missing"));
    await expect(failed).rejects.toThrow("chunk missing");
    const view = render(
      <Failure>
        <Part label="Settings" />
      </Failure>,
    );
    expect(module.loads()).toBe(2);
    await act(async () => module.settle().reject(new Error("chunk missing")));
    expect(screen.getByText("unavailable")).toBeInTheDocument();

    view.rerender(
      <Failure key="again">
        <Part label="Settings" />
      </Failure>,
    );
    expect(module.loads()).toBe(3);
    await act(async () => module.settle().resolve({ Counter }));
    expect(screen.getByRole("button", { name: "Settings 0" })).toBeInTheDocument();
    quiet.mockRestore();
  });
});
