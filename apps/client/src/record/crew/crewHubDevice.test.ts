import { describe, expect, it } from "vitest";
import { claimedHubDevice, owedToHub } from "./crewHubDevice";

describe("which hub a camera's take is owed to", () => {
  it.each([
    ["pc~a", "pc", "pc"],
    ["pc", "pc", "pc"],
    // A device the address doesn't bear out, or none, names nothing.
    ["other~a", "pc", null],
    ["pcx~a", "pc", null],
    ["pc~a", "", null],
    ["pc~a", 7, null],
    ["pc~a~b", "pc~a", null],
  ])("hub at %s naming device %s is device %s", (address, claimed, device) => {
    expect(claimedHubDevice(address, claimed)).toBe(device);
  });

  it.each([
    // Its own tab, whatever the device says.
    [{ hubId: "pc~a" }, { id: "pc~a" }, true],
    [{ hubId: "pc~a", hubDevice: "pc" }, { id: "pc~a", device: "phone" }, true],
    // Another tab of the device it was filmed for.
    [{ hubId: "pc~a", hubDevice: "pc" }, { id: "pc~b", device: "pc" }, true],
    // Kept by an older version, with the tab's address only: a tab of that address's device.
    [{ hubId: "pc~a" }, { id: "pc~b", device: "pc" }, true],
    [{ hubId: "pc~a" }, { id: "mac~b", device: "mac" }, false],
    // A hub that names no device takes only what names its own tab.
    [{ hubId: "pc~a", hubDevice: "pc" }, { id: "pc~b" }, false],
    [{ hubId: "pc~a", hubDevice: "pc" }, { id: "mac~b", device: "mac" }, false],
    [{}, { id: "pc~b", device: "pc" }, false],
  ])("a take owed to %o goes to %o: %s", (owedTo, hub, owed) => {
    expect(owedToHub(owedTo, hub)).toBe(owed);
  });
});
