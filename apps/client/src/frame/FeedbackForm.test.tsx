// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { FeedbackForm } from "./FeedbackForm";
import { ErrorScreen } from "./ErrorScreen";
import { setAuth } from "../account/auth";

let bodies: any[];
let reply: () => Response | Promise<Response>;

beforeEach(() => {
  localStorage.clear();
  setAuth(null);
  bodies = [];
  reply = () => new Response(null, { status: 201 });
  vi.stubGlobal(
    "fetch",
    vi.fn(async (_url: string, init: RequestInit) => {
      bodies.push(JSON.parse(String(init.body)));
      return reply();
    }),
  );
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const feedback = () => screen.getByRole("textbox", { name: "Your feedback" });
const sendButton = () => screen.getByRole("button", { name: /Send feedback|Sending…/ });

describe("FeedbackForm", () => {
  test("signed out: spaces cannot be sent; the text and e-mail go trimmed; thanks, then Send another keeps the e-mail", async () => {
    const onDone = vi.fn();
    render(<FeedbackForm look="desk" onDone={onDone} />);
    expect(feedback().getAttribute("placeholder")).toBe("What worked, what didn’t, what you expected to happen…");
    expect(feedback().getAttribute("maxlength")).toBe("5000");
    expect(feedback().className).toBe("dk-input");
    screen.getByText("We see which screen you were on, never your scripts.");
    const email = screen.getByPlaceholderText("Email for a reply (optional)");

    fireEvent.change(feedback(), { target: { value: "   " } });
    expect(sendButton()).toHaveProperty("disabled", true);
    fireEvent.submit(email);
    expect(bodies).toHaveLength(0);

    fireEvent.change(feedback(), { target: { value: "  The pace is great \n" } });
    fireEvent.change(email, { target: { value: " me@example.com " } });
    expect(sendButton().className).toBe("btn btn-primary");
    // Enter in the e-mail field submits the form.
    await act(async () => {
      fireEvent.submit(email);
    });
    expect(bodies).toHaveLength(1);
    expect(bodies[0]).toMatchObject({ message: "The pace is great", email: "me@example.com", path: "/" });
    await screen.findByText("Thank you. That’s with us now, and it really helps.");

    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onDone).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Send another" }));
    expect((feedback() as HTMLTextAreaElement).value).toBe("");
    expect((screen.getByPlaceholderText("Email for a reply (optional)") as HTMLInputElement).value).toBe("me@example.com");
  });

  test("signed in: no e-mail field and no email sent; the tablet look has no Close without onDone", async () => {
    setAuth({ token: "tok-1234567890", user: { id: "u", email: "a@b.c", name: "A" } });
    render(<FeedbackForm look="tablet" />);
    expect(screen.queryByPlaceholderText("Email for a reply (optional)")).toBeNull();
    expect(feedback().className).toBe("tb-input");
    fireEvent.change(feedback(), { target: { value: "Hello" } });
    await act(async () => {
      fireEvent.click(sendButton());
    });
    expect("email" in bodies[0]).toBe(false);
    await screen.findByText("Thank you. That’s with us now, and it really helps.");
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    expect(screen.getByRole("button", { name: "Send another" }).className).toBe("tb-plain-btn");
  });

  test.each([
    ["a 503", () => new Response("", { status: 503 }), "Couldn’t send that right now. Please try again in a minute."],
    ["a 400 with an error", () => Response.json({ error: "Too long" }, { status: 400 }), "Too long"],
    ["no answer", () => Promise.reject(new TypeError("Failed to fetch")), "Can’t reach Norvela right now. Check your connection and try again."],
  ])("%s shows its text as an alert and keeps the form filled in", async (_n, r, text) => {
    reply = r;
    render(<FeedbackForm look="desk" />);
    fireEvent.change(feedback(), { target: { value: "Keep me" } });
    await act(async () => {
      fireEvent.click(sendButton());
    });
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect((feedback() as HTMLTextAreaElement).value).toBe("Keep me");
    expect(sendButton()).toHaveProperty("disabled", false);
  });

  test("while sending the button reads Sending… and is disabled", async () => {
    let release!: () => void;
    reply = () => new Promise<Response>((ok) => (release = () => ok(new Response(null, { status: 200 }))));
    render(<FeedbackForm look="desk" />);
    fireEvent.change(feedback(), { target: { value: "Wait" } });
    await act(async () => {
      fireEvent.click(sendButton());
    });
    expect(sendButton().textContent).toBe("Sending…");
    expect(sendButton()).toHaveProperty("disabled", true);
    fireEvent.submit(feedback());
    expect(bodies).toHaveLength(1);
    await act(async () => release());
    await screen.findByText("Thank you. That’s with us now, and it really helps.");
  });
});

test("ErrorScreen shows its texts and reports the route error once as a screen error", async () => {
  function Broken(): never {
    throw new Error("render failed here");
  }
  const router = createMemoryRouter([{ path: "/", element: <Broken />, errorElement: <ErrorScreen /> }]);
  vi.spyOn(console, "error").mockImplementation(() => {});
  render(<RouterProvider router={router} />);
  await screen.findByText("This screen hit a problem.");
  screen.getByText("SOMETHING WENT WRONG");
  screen.getByText(
    "Your scripts are safe on this device, and any take in progress was saved. We've been told about the problem automatically.",
  );
  screen.getByRole("button", { name: "Reload" });
  screen.getByRole("button", { name: "Go to start" });
  expect(bodies.filter((b) => b.message === "[screen] render failed here")).toHaveLength(1);
});
