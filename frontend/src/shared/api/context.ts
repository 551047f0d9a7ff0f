import { createContext, useContext } from "react";
import { createApiClient, type ApiClient } from "./client";
import { apiBaseUrl, webOrigin } from "./config";

/** The API client of the page; tests provide one for their own fake server. */
export const ApiClientContext = createContext<ApiClient>(createApiClient(apiBaseUrl, webOrigin));

export function useApiClient(): ApiClient {
  return useContext(ApiClientContext);
}
