import { describe, expect, it } from "vitest";
import { formatCount, formatDate, formatHours } from "../../../src/shared/format";

// The test command pins LC_ALL=en_US.UTF-8 and TZ=UTC.
describe("locale formats", () => {
  it.each([
    [formatDate, "2025-03-01T12:00:00Z", "Mar 1, 2025"],
    [formatDate, "2025-12-31T23:59:59Z", "Dec 31, 2025"],
    [formatDate, "not a date", ""],
    [formatCount, 1234567, "1,234,567"],
    [formatCount, 0, "0"],
    [formatHours, 12.34, "12.3"],
    [formatHours, 0.05, "0.1"],
    [formatHours, 3, "3"],
  ] as const)("%o(%j) → %j", (format, value, text) => {
    expect((format as (v: unknown) => string)(value)).toBe(text);
  });
});
