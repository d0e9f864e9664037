import { describe, expect, test } from "vitest";
import { createEngineEnv, installEngineEnv, pathModule } from "./engineEnv";

const bytes = (...v: number[]) => new Uint8Array(v);

function codeOf(fn: () => unknown): string | undefined {
  try {
    fn();
  } catch (e) {
    return (e as { code?: string }).code;
  }
  return undefined;
}

describe("engine environment", () => {
  test("require hands out fs, path and crypto, and nothing else", () => {
    const env = createEngineEnv();
    const fs = env.require("fs") as { readSync: unknown };
    expect(typeof fs.readSync).toBe("function");
    expect(env.require("node:path")).toBe(pathModule);
    const crypto = env.require("crypto") as { randomFillSync(v: Uint8Array): Uint8Array };
    const filled = crypto.randomFillSync(new Uint8Array(70_000));
    expect(filled.some((b) => b !== 0)).toBe(true);
    expect(() => env.require("child_process")).toThrow(/Cannot find module/);
  });

  test("process looks like Node to the engine and gives its fs constants", () => {
    const env = createEngineEnv();
    const proc = env.process as any;
    expect(typeof proc.versions.node).toBe("string");
    expect(proc.platform).toBe("linux");
    expect(proc.binding("constants").fs.O_CREAT).toBe(64);
    expect(proc.cwd()).toBe("/");
    const scope: Record<string, unknown> = {};
    installEngineEnv(scope, env, "http://x/voice/engine/");
    expect(scope.__dirname).toBe("http://x/voice/engine");
    expect(scope.process).toBe(env.process);
    expect(typeof scope.require).toBe("function");
    expect(scope.module).toEqual({ exports: {} });
  });

  test("files written by init are read back in pieces, by position", () => {
    const { files } = createEngineEnv();
    files.create("/tokens.txt", bytes(1, 2, 3, 4, 5, 6, 7));
    const fs = files.fs;
    expect(fs.statSync("/tokens.txt").size).toBe(7);
    expect(fs.statSync("/tokens.txt").isFile()).toBe(true);
    expect(fs.lstatSync("/").isDirectory()).toBe(true);
    expect(fs.readdirSync("/")).toEqual(["tokens.txt"]);
    const fd = fs.openSync("./tokens.txt", 0);
    expect(fs.fstatSync(fd).size).toBe(7);
    const heap = new Int8Array(16);
    expect(fs.readSync(fd, heap, 4, 5, 2)).toBe(5);
    expect(Array.from(heap.subarray(4, 9))).toEqual([3, 4, 5, 6, 7]);
    expect(fs.readSync(fd, heap, 0, 8, 6)).toBe(1);
    expect(fs.readSync(fd, heap, 0, 8, 7)).toBe(0);
    fs.closeSync(fd);
    expect(codeOf(() => fs.readSync(fd, heap, 0, 1, 0))).toBe("EBADF");
  });

  test("the file system is read-only for the engine; init may replace a file", () => {
    const { files } = createEngineEnv();
    files.create("/encoder.onnx", bytes(1));
    const fs = files.fs;
    expect(codeOf(() => fs.openSync("/encoder.onnx", 1))).toBe("EACCES");
    expect(codeOf(() => fs.openSync("/encoder.onnx", 2))).toBe("EACCES");
    expect(codeOf(() => fs.openSync("/new.onnx", 64 | 1))).toBe("EROFS");
    expect(codeOf(() => fs.unlinkSync("/encoder.onnx"))).toBe("EROFS");
    expect(codeOf(() => fs.mkdirSync("/d"))).toBe("EROFS");
    expect(codeOf(() => fs.openSync("/missing.onnx", 0))).toBe("ENOENT");
    expect(codeOf(() => fs.statSync("/missing.onnx"))).toBe("ENOENT");
    expect(fs.statSync("/encoder.onnx").mode & 0o222).toBe(0);
    // Standard output is swallowed, not an error.
    expect(fs.writeSync(1, new Uint8Array(3), 0, 3)).toBe(3);

    files.remove("/encoder.onnx");
    files.remove("/encoder.onnx"); // a missing file is no error
    expect(files.has("/encoder.onnx")).toBe(false);
    files.create("/encoder.onnx", bytes(9, 9));
    expect(fs.statSync("/encoder.onnx").size).toBe(2);
  });

  test("path module follows POSIX rules", () => {
    const p = pathModule;
    expect(p.normalize("/a/./b/../c/")).toBe("/a/c/");
    expect(p.normalize("a/../../b")).toBe("../b");
    expect(p.join("/a", "b", "../c")).toBe("/a/c");
    expect(p.posix.resolve("/x", "y", "./z")).toBe("/x/y/z");
    expect(p.posix.resolve("/x", "/abs")).toBe("/abs");
    expect(p.dirname("/a/b/c.txt")).toBe("/a/b");
    expect(p.dirname("/a")).toBe("/");
    expect(p.basename("/a/b/c.txt")).toBe("c.txt");
    expect(p.isAbsolute("/a")).toBe(true);
    expect(p.isAbsolute("a")).toBe(false);
    expect(p.posix.relative("/a/b", "/a/c/d")).toBe("../c/d");
  });
});
