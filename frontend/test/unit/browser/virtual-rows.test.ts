import { describe, expect, it } from "vitest";
import { renderHook } from "@testing-library/react";
import { ringKeys, useSlots } from "../../../src/launcher/library/virtualRows";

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

describe("useSlots", () => {
  const id = (item: string) => item;
  const slotsOf = () => {
    const hook = renderHook(({ items, hold }) => useSlots(items, id, hold), { initialProps: { items: ["a", "b", "c"], hold: false } });
    const slots = () => hook.result.current.map(({ key, item, held }) => ({ key, item, held }));
    return { slots, show: (items: string[], hold: boolean) => hook.rerender({ items, hold }) };
  };

  it("keeps an item's element, hands the others on, and holds or lets go of what is left over", () => {
    const { slots, show } = slotsOf();
    const keyOf = new Map(slots().map(({ item, key }) => [item, key]));
    expect(new Set(keyOf.values()).size).toBe(3);

    // held: b keeps its element, d takes one of a's and c's, the other shows what it showed, hidden
    show(["b", "d"], true);
    const held = slots();
    expect(held.slice(0, 2).map(({ item, held }) => [item, held])).toEqual([
      ["b", false],
      ["d", false],
    ]);
    expect(held[0].key).toBe(keyOf.get("b"));
    expect([keyOf.get("a"), keyOf.get("c")]).toContain(held[1].key);
    expect(held).toHaveLength(3);
    expect(held[2].held).toBe(true);
    expect(held[2].key).toBe(keyOf.get(held[2].item));
    expect(new Set(held.map(({ key }) => key)).size).toBe(3);

    // the held item comes back to its own element; without holding, nothing is left over
    show(["b", "d", held[2].item], false);
    expect(slots().map(({ key }) => key)).toEqual(held.map(({ key }) => key));
    show(["e"], false);
    expect(slots()).toEqual([{ key: expect.any(String), item: "e", held: false }]);
    expect(held.map(({ key }) => key)).toContain(slots()[0].key);
  });
});
