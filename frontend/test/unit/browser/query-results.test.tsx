import { act, render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider, useQuery, type UseQueryResult } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { LAUNCHER_QUERY_DEFAULTS } from "../../../src/launcher/App";
import { deferredPart } from "../../../src/launcher/common/deferred";
import { deferred } from "../helpers";

function Status({ status }: { status: UseQueryResult<number> }) {
  return <p>{status.isError ? "Status is unavailable." : status.data === undefined ? "Waiting" : `Status ${status.data}`}</p>;
}

describe("a query result handed to a view that renders later", () => {
  it("shows a failure that came while the view's module was still loading", async () => {
    const module = deferred<{ Status: typeof Status }>();
    const Part = deferredPart(() => module.promise, "Status", <p>Loading the view</p>);
    const answer = deferred<number>();
    function Frame() {
      const status = useQuery({ queryKey: ["status"], queryFn: () => answer.promise });
      // The frame itself reads only the data; the view reads the failure.
      return (
        <>
          <p>{status.data === undefined ? "No status yet" : "A status"}</p>
          <Part status={status} />
        </>
      );
    }
    const client = new QueryClient({ defaultOptions: { queries: LAUNCHER_QUERY_DEFAULTS } });
    render(
      <QueryClientProvider client={client}>
        <Frame />
      </QueryClientProvider>,
    );
    expect(screen.getByText("Loading the view")).toBeInTheDocument();
    await act(async () => answer.reject(new Error("an answer of the wrong shape")));
    await act(async () => module.resolve({ Status }));
    expect(await screen.findByText("Status is unavailable.")).toBeInTheDocument();
  });
});
