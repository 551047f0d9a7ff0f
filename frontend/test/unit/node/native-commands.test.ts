// The page's typed functions (src/shared/native.ts) against the native command table as
// zova-headless prints it: the same commands, in the table's order, with the same argument names.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { HEADLESS_MISSING, headlessProgram } from "../../headless";

const NATIVE = resolve(import.meta.dirname, "../../../src/shared/native.ts");

interface TableCommand {
  name: string;
  mode: "sync" | "async";
  args: string[];
}

interface PageCommand {
  name: string;
  args: string[];
  /** The exported function that calls it. */
  fn: string;
}

/** The first argument of a call when it is a string literal. */
function literalName(call: ts.CallExpression): string | undefined {
  const first = call.arguments[0];
  return first && ts.isStringLiteral(first) ? first.text : undefined;
}

/**
 * Every exported function of native.ts that calls `invokeCommand` (the commands, with the keys of
 * their `args` parameter's type), and every command name that `takeEarlyAnswer` asks for.
 */
function readNative(): { commands: PageCommand[]; early: string[] } {
  const source = ts.createSourceFile(NATIVE, readFileSync(NATIVE, "utf8"), ts.ScriptTarget.Latest, true);
  const commands: PageCommand[] = [];
  const early: string[] = [];
  for (const statement of source.statements) {
    if (!ts.isVariableStatement(statement)) continue;
    for (const declaration of statement.declarationList.declarations) {
      const init = declaration.initializer;
      if (!init || !ts.isArrowFunction(init) || !ts.isIdentifier(declaration.name)) continue;
      const calls: ts.CallExpression[] = [];
      const visit = (node: ts.Node) => {
        if (ts.isCallExpression(node) && ts.isIdentifier(node.expression)) calls.push(node);
        ts.forEachChild(node, visit);
      };
      visit(init.body);
      for (const call of calls) {
        const callee = (call.expression as ts.Identifier).text;
        const name = literalName(call);
        if (callee === "takeEarlyAnswer" && name) early.push(name);
        if (callee !== "invokeCommand") continue;
        expect(name, `${declaration.name.text} names its command with a string literal`).toBeDefined();
        const type = init.parameters[0]?.type;
        const args =
          type && ts.isTypeLiteralNode(type)
            ? type.members.map((member) => (member.name && ts.isIdentifier(member.name) ? member.name.text : "?"))
            : [];
        commands.push({ name: name!, args, fn: declaration.name.text });
      }
    }
  }
  return { commands, early };
}

const program = headlessProgram();

describe.skipIf(!program)("native.ts and the native command table", () => {
  const table = program ? (JSON.parse(execFileSync(program, ["--commands"], { encoding: "utf8" })) as TableCommand[]) : [];
  const page = readNative();

  it("names every command of the table once, in the table's order", () => {
    expect(table.length).toBeGreaterThan(0);
    expect(page.commands.map((c) => c.name)).toEqual(table.map((c) => c.name));
  });

  it("gives each command exactly the table's argument names", () => {
    const wanted = new Map(table.map((c) => [c.name, [...c.args].sort()]));
    for (const command of page.commands)
      expect([...command.args].sort(), `${command.fn} (${command.name})`).toEqual(wanted.get(command.name));
  });

  it("takes early answers only of table commands", () => {
    const names = new Set(table.map((c) => c.name));
    for (const name of page.early) expect(names.has(name), name).toBe(true);
  });
});

it.skipIf(program)("skips the comparison with the native command table", () => {
  console.warn(`${HEADLESS_MISSING}; native.ts is not compared with the command table`);
});
