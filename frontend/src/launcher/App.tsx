import { useState } from "react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import "../shared/shared.css";
import "./launcher.css";
import { LauncherFrame } from "./frame/LauncherFrame";

/** The launcher page: one data cache for the page's life, then the frame. */
export default function App() {
  const [queryClient] = useState(
    () => new QueryClient({ defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false } } }),
  );
  return (
    <QueryClientProvider client={queryClient}>
      <LauncherFrame />
    </QueryClientProvider>
  );
}
