// The writing desk in Chromium, used as a new user would: writing, filing,
// tagging, finding, deleting, importing, pasting and bracket editing.
import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { makeDocx } from "../src/desk/docx.testkit";
import { browserTest, pathOf, storedValue } from "./harness";
import { storedScripts } from "./storedScripts";

const app = browserTest({ context: { viewport: { width: 1280, height: 820 } } });

const withPage = app.withPage;
const stored = (page: Page, key: string) => storedValue<any>(page, key);
const cards = (page: Page) => page.locator(".dk-card .dk-card-title");
const bodyField = (page: Page) => page.getByLabel("Script", { exact: true });
const focused = (page: Page) =>
  page.evaluate(() => (document.activeElement as HTMLElement | null)?.getAttribute("aria-label") ?? null);

async function newScriptFromLibrary(page: Page, title: string, body: string) {
  await page
    .getByRole("button", { name: /^(\+ New script|Start writing)$/ })
    .first()
    .click();
  await expect.poll(() => pathOf(page)).toMatch(/^\/app\/script\/.+/);
  await expect.poll(() => focused(page)).toBe("Script title");
  await page.keyboard.type(title);
  await page.keyboard.press("Enter");
  await page.keyboard.type(body);
  await expect.poll(() => page.getByRole("status").innerText()).toBe("Saved on this computer");
}

describe("writing", () => {
  test("a new script is autosaved and still there after a reload", async () => {
    await withPage(async (page) => {
      await page.goto(app.served.origin + "/app");
      await expect.poll(() => page.getByText("Your first script goes here.").count()).toBe(1);
      await page.getByRole("button", { name: "Start writing" }).click();
      await expect.poll(() => pathOf(page)).toMatch(/^\/app\/script\/.+/);
      // The fresh script's title field is empty and has the focus.
      await expect.poll(() => focused(page)).toBe("Script title");
      await expect(page.getByLabel("Script title").inputValue()).resolves.toBe("");
      await page.keyboard.type("My first take");
      await page.keyboard.press("Enter");
      // "[" opens a direction with the caret inside; "]" steps over the closing bracket.
      await page.keyboard.type("Hello there [pause] friend.\n\nSecond part.");
      await expect(bodyField(page).inputValue()).resolves.toBe("Hello there [pause] friend.\n\nSecond part.");
      await expect.poll(() => page.getByRole("status").innerText()).toBe("Saved on this computer");
      await expect(page.locator(".dk-editor-foot").innerText()).resolves.toContain("5 words");
      await expect(page.locator(".dk-editor-foot").innerText()).resolves.toContain(
        "2 jump points · 1 direction (not counted)",
      );

      await page.reload();
      await expect.poll(() => bodyField(page).inputValue()).toBe("Hello there [pause] friend.\n\nSecond part.");
      await expect(page.getByLabel("Script title").inputValue()).resolves.toBe("My first take");
      await expect(page.title()).resolves.toBe("My first take · Norvela");
      await page.getByRole("link", { name: "‹ Library" }).click();
      await expect(cards(page).allInnerTexts()).resolves.toEqual(["My first take"]);
    });
  });

  test("a direction wraps the selection and Ctrl+Z takes it back", async () => {
    await withPage(async (page) => {
      await page.goto(app.served.origin + "/app");
      await newScriptFromLibrary(page, "Brackets", "smile now please");
      const field = bodyField(page);
      await field.evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(0, 9));
      await page.keyboard.press("[");
      await expect(field.inputValue()).resolves.toBe("[smile now]  please");
      await expect(field.evaluate((el: HTMLTextAreaElement) => [el.selectionStart, el.selectionEnd])).resolves.toEqual([
        11, 11,
      ]);
      await expect(page.locator(".dk-mirror .dk-hl-dir").allInnerTexts()).resolves.toEqual(["[smile now]"]);
      await page.keyboard.press("Control+z");
      await expect.poll(() => field.inputValue()).toBe("smile now please");
      await expect.poll(() => page.locator(".dk-mirror .dk-hl-dir").count()).toBe(0);
      // Undo is saved like any other change.
      await expect.poll(() => page.getByRole("status").innerText()).toBe("Saved on this computer");
      const id = pathOf(page).split("/").pop();
      await expect
        .poll(async () => (await storedScripts(page, "desk")).find((s) => s.id === id)?.body)
        .toBe("smile now please");
    });
  });
});

describe("filing and finding", () => {
  test("file a script in a folder, tag it and find it by search", async () => {
    await withPage(async (page) => {
      await page.goto(app.served.origin + "/app");
      await newScriptFromLibrary(page, "Loose one", "Nothing to see here.");
      await page.getByRole("link", { name: "‹ Library" }).click();

      await page.getByRole("button", { name: "+ New folder" }).click();
      await page.getByPlaceholder("Folder name").fill("Course");
      await page.keyboard.press("Enter");
      await expect(page.locator(".dk-heading").innerText()).resolves.toBe("Course");
      await newScriptFromLibrary(page, "Pricing intro", "Welcome to the pricing module.");
      await page.getByRole("link", { name: "‹ Library" }).click();

      // Cards coming back into view are laid out at the next frame: read them once painted.
      await page.getByRole("button", { name: "Course 1" }).click();
      await expect.poll(() => cards(page).allInnerTexts()).toEqual(["Pricing intro"]);
      await page.getByRole("button", { name: /^All scripts/ }).click();
      await expect.poll(() => cards(page).allInnerTexts()).toEqual(["Pricing intro", "Loose one"]);

      // Tags: "#" dropped, lower case, empty pieces ignored; the card moves to the top.
      const loose = page.locator(".dk-card", { hasText: "Loose one" });
      await loose.hover();
      await loose.getByRole("button", { name: "Script actions" }).click();
      await page.getByRole("menuitem", { name: "Edit tags" }).click();
      await page.getByPlaceholder("tags, comma separated").fill("#Intro, , Short");
      await page.keyboard.press("Enter");
      await expect.poll(() => cards(page).allInnerTexts()).toEqual(["Loose one", "Pricing intro"]);
      await expect(page.locator(".dk-filter").allInnerTexts()).resolves.toEqual(["All", "#intro", "#short"]);
      await page.getByRole("button", { name: "#short" }).click();
      await expect(cards(page).allInnerTexts()).resolves.toEqual(["Loose one"]);
      await page.getByRole("button", { name: "All", exact: true }).click();

      // Ctrl+K focuses the search; a word of the body, in any case, finds its script.
      await page.locator("body").click({ position: { x: 900, y: 700 } });
      await page.keyboard.press("Control+k");
      await expect(page.evaluate(() => document.activeElement?.id)).resolves.toBe("dk-search");
      await page.keyboard.type("PRICING MODULE");
      await expect.poll(() => cards(page).allInnerTexts()).toEqual(["Pricing intro"]);
      await page.getByPlaceholder("Search scripts").fill("no such words");
      await expect.poll(() => page.getByText("No scripts match. Try another search or filter.").count()).toBe(1);
    });
  });

  test("a script is deleted only after the question is answered yes", async () => {
    await withPage(async (page) => {
      await page.goto(app.served.origin + "/app");
      await newScriptFromLibrary(page, "Keep me", "Some words.");
      await page.getByRole("link", { name: "‹ Library" }).click();
      const questions: string[] = [];
      let answer = false;
      page.on("dialog", (d) => {
        questions.push(d.message());
        void (answer ? d.accept() : d.dismiss());
      });
      const remove = async () => {
        const card = page.locator(".dk-card").first();
        await card.hover();
        await card.getByRole("button", { name: "Script actions" }).click();
        await page.getByRole("menuitem", { name: "Delete" }).click();
      };
      await remove();
      await expect(cards(page).allInnerTexts()).resolves.toEqual(["Keep me"]);
      answer = true;
      await remove();
      await expect.poll(() => page.getByText("Your first script goes here.").count()).toBe(1);
      expect(questions).toEqual([
        "Delete “Keep me”? It will also be removed from paired devices.",
        "Delete “Keep me”? It will also be removed from paired devices.",
      ]);
      expect(await stored(page, "norvela.desk.deleted")).toHaveLength(1);
    });
  });

  test("in a library of 2,000 scripts every keystroke, typed or deleted, shows exactly the matching cards in order", async () => {
    // Edit times out of step with the numbers, so order is checked as well as membership.
    const now = Date.now();
    const library = Array.from({ length: 2000 }, (_, i) => ({
      id: "big" + i,
      title: i % 7 === 0 ? "Mark " + i : "Script " + i,
      folder: i % 3 ? "Course" : "",
      tags: [],
      body: "Intro words then mark" + String(i).padStart(4, "0") + " and more words.\n\nSecond part.",
      createdAt: now - 86_400_000,
      updatedAt: now - ((i * 7919) % 2000) * 60_000,
    }));
    const expected = (search: string) => {
      const q = search.trim().toLowerCase();
      return library
        .slice()
        .sort((a, b) => b.updatedAt - a.updatedAt)
        .filter((s) => !q || s.title.toLowerCase().includes(q) || s.body.toLowerCase().includes(q))
        .map((s) => s.title);
    };
    const shown = (page: Page) => page.$$eval(".dk-card .dk-card-title", (els) => els.map((e) => e.textContent));
    await withPage(async (page) => {
      await page.goto(app.served.origin + "/app");
      await page.evaluate((json) => localStorage.setItem("norvela.desk.scripts", json), JSON.stringify(library));
      await page.reload();
      await expect.poll(() => cards(page).count(), { timeout: 20_000 }).toBe(2000);
      expect(await shown(page)).toEqual(expected(""));

      const search = page.getByPlaceholder("Search scripts");
      await search.click();
      const steps: string[] = [];
      const back = "Backspace";
      for (const key of [..."MARK12", back, back, "0", back, back, back, "x", back, back, back, ..."rk 7"]) {
        await page.keyboard.press(key);
        const value = await search.inputValue();
        steps.push(value);
        await expect.poll(() => shown(page), { message: "search " + JSON.stringify(value) }).toEqual(expected(value));
        if (value === "MAx")
          expect(await page.getByText("No scripts match. Try another search or filter.").count()).toBe(1);
      }
      expect(steps).toEqual([
        ..."M MA MAR MARK MARK1 MARK12 MARK1 MARK MARK0 MARK MAR MA MAx MA M".split(" "),
        "",
        ..."r rk".split(" "),
        "rk ",
        "rk 7",
      ]);
      await search.fill("");
      await expect.poll(() => shown(page)).toEqual(expected(""));
    });
  });

  test("the demo library replaces the library only after a yes, and the address is cleaned", async () => {
    await withPage(async (page) => {
      await page.goto(app.served.origin + "/app");
      await newScriptFromLibrary(page, "Mine", "My words.");
      let answer = false;
      const questions: string[] = [];
      page.on("dialog", (d) => {
        questions.push(d.message());
        void (answer ? d.accept() : d.dismiss());
      });
      await page.goto(app.served.origin + "/app?demo=1");
      await expect.poll(() => page.url()).toBe(app.served.origin + "/app");
      await expect(cards(page).allInnerTexts()).resolves.toEqual(["Mine"]);
      answer = true;
      await page.goto(app.served.origin + "/app?demo=1");
      await expect.poll(() => cards(page).count()).toBe(6);
      expect(page.url()).toBe(app.served.origin + "/app");
      expect(questions).toEqual([
        "Replace the library with the demo scripts?",
        "Replace the library with the demo scripts?",
      ]);
    });
  });
});

describe("import", () => {
  const files = {
    txt: {
      name: "Talk.txt",
      mimeType: "text/plain",
      buffer: Buffer.from("Morning talk\r\n\r\nGood morning. [smile]  \r\n\r\n\r\n\r\nLet's begin."),
    },
    md: { name: "notes.md", mimeType: "text/markdown", buffer: Buffer.from("# Big idea\n\n**Bold** start.") },
    docx: {
      name: "Pitch.docx",
      mimeType: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      buffer: makeDocx(["Pitch deck", "First [pause] paragraph.", "Second one."]),
    },
    png: { name: "photo.png", mimeType: "image/png", buffer: Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]) },
  };

  const body = async (page: Page) => {
    await expect.poll(() => pathOf(page)).toMatch(/^\/app\/script\/.+/);
    await expect.poll(() => bodyField(page).inputValue()).not.toBe("");
    return { title: await page.getByLabel("Script title").inputValue(), body: await bodyField(page).inputValue() };
  };

  test("text, Markdown and a real word-processor document become scripts; other files are refused", async () => {
    await withPage(async (page) => {
      await page.goto(app.served.origin + "/app");
      const input = page.locator('input[type="file"]');
      await expect(input.getAttribute("accept")).resolves.toBe(
        ".txt,.docx,.md,text/plain,application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      );
      await input.setInputFiles(files.png);
      await expect.poll(() => page.getByRole("alert").innerText()).toBe("Norvela can import .txt and .docx files.");
      expect(pathOf(page)).toBe("/app");

      await input.setInputFiles(files.txt);
      await expect(body(page)).resolves.toEqual({
        title: "Morning talk",
        body: "Good morning. [smile]\n\nLet's begin.",
      });
      await page.getByRole("link", { name: "‹ Library" }).click();

      await page.locator('input[type="file"]').setInputFiles(files.md);
      await expect(body(page)).resolves.toEqual({ title: "# Big idea", body: "**Bold** start." });
      await page.getByRole("link", { name: "‹ Library" }).click();

      await page.locator('input[type="file"]').setInputFiles(files.docx);
      await expect(body(page)).resolves.toEqual({
        title: "Pitch deck",
        body: "First [pause] paragraph.\n\nSecond one.",
      });
      await page.getByRole("link", { name: "‹ Library" }).click();
      await expect(cards(page).allInnerTexts()).resolves.toEqual(["Pitch deck", "# Big idea", "Morning talk"]);
    });
    // Four imports, each a screen change and a parse: a busy machine needs minutes, not one.
  }, 240_000);

  test("a drop of two files imports the good one and reports the other", async () => {
    await withPage(async (page) => {
      await page.goto(app.served.origin + "/app");
      await page.locator(".dk-lib").waitFor();
      await page.evaluate(() => {
        const dt = new DataTransfer();
        dt.items.add(new File(["Dropped\n\nIt worked."], "drop.txt", { type: "text/plain" }));
        dt.items.add(new File([new Uint8Array([255, 216, 255])], "pic.jpg", { type: "image/jpeg" }));
        const target = document.querySelector(".dk-lib")!;
        target.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
      });
      await expect.poll(() => page.getByText("DROP .TXT OR .DOCX TO IMPORT").count()).toBe(1);
      await page.evaluate(() => {
        const dt = new DataTransfer();
        dt.items.add(new File(["Dropped\n\nIt worked."], "drop.txt", { type: "text/plain" }));
        dt.items.add(new File([new Uint8Array([255, 216, 255])], "pic.jpg", { type: "image/jpeg" }));
        document
          .querySelector(".dk-lib")!
          .dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
      });
      await expect(body(page)).resolves.toEqual({ title: "Dropped", body: "It worked." });
    });
  });

  test("formatted text pasted from a document keeps its paragraphs and runs nothing", async () => {
    await withPage(async (page) => {
      await page.goto(app.served.origin + "/app");
      await newScriptFromLibrary(page, "First", "x");
      await page.getByRole("link", { name: "‹ Library" }).click();
      await page.getByRole("button", { name: "Import ▾" }).click();
      await page.getByRole("menuitem", { name: /Paste from Google Docs/ }).click();
      const dialog = page.getByRole("dialog", { name: "Paste from Google Docs" });
      await expect(dialog.getByRole("button", { name: "Import script" }).isDisabled()).resolves.toBe(true);
      await expect.poll(() => focused(page)).toBe("Paste here");
      await page.evaluate(() => {
        (window as unknown as { hit: number }).hit = 0;
        const dt = new DataTransfer();
        dt.setData(
          "text/html",
          '<meta charset="utf-8"><b id="docs-internal-guid-1"><h1>Launch video</h1><p>Hi <span>there</span> [wave]</p>' +
            '<ul><li>One point</li><li>Two<br>lines</li></ul><img src="/nowhere.png" onerror="window.hit++"><script>window.hit++</script></b>',
        );
        dt.setData("text/plain", "plain version");
        document.activeElement!.dispatchEvent(
          new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }),
        );
      });
      const area = dialog.getByLabel("Paste here");
      await expect.poll(() => area.inputValue()).toBe("Launch video\n\nHi there [wave]\n\nOne point\n\nTwolines");
      await page.waitForTimeout(200);
      await expect(page.evaluate(() => (window as unknown as { hit: number }).hit)).resolves.toBe(0);
      await expect(page.locator("img").count()).resolves.toBe(0);
      await dialog.getByRole("button", { name: "Import script" }).click();
      await expect(body(page)).resolves.toEqual({
        title: "Launch video",
        body: "Hi there [wave]\n\nOne point\n\nTwolines",
      });
    });
  });
});
