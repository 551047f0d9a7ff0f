import { describe, expect, it } from "vitest";
import { ringKeys } from "../../../src/launcher/library/virtualRows";

const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => from + i);
const keyed = (indexes: number[], from: number, to: number, size: number) => {
  const keys = ringKeys(indexes, from, to, size);
  expect(new Set(keys).size).toBe(keys.length);
  return new Map(indexes.map((index, at) => [index, keys[at]]));
};

describe("ringKeys", () => {
  it("hands the rows leaving the window to the rows entering it, the others keep their keys", () => {
    const before = keyed(range(0, 12), 0, 12, 12);
    const after = keyed(range(3, 15), 3, 15, 12);
    for (const index of range(3, 12)) expect(after.get(index)).toBe(before.get(index));
    expect(range(12, 15).map((index) => after.get(index))).toEqual(range(0, 3).map((index) => before.get(index)));
  });

  it("keeps a kept item's key outside the window, wherever the window moves", () => {
    const inside = keyed(range(0, 12), 0, 12, 12);
    for (const from of [12, 13, 600]) {
      const outside = keyed([0, 1, 2, ...range(from, from + 12)], from, from + 12, 12);
      for (const index of [0, 1, 2]) expect(outside.get(index)).toBe(inside.get(index));
    }
  });

  it("keeps keys unique when kept items meet on the ring", () => {
    keyed([0, 1, 2, 9, 10], 9, 11, 2);
  });
});
