// The desk's library of scripts and its few settings. Every change of a script
// goes through here, so that it also reaches the cloud outbox and the connected
// readers.
import { queueScriptDelete, queueScriptSave } from "../account/sync";
import { readStored, useStored, writeStored, type Updater } from "../lib/stored";
import { newId } from "../lib/script";
import type { PairedDevice } from "../link/device";
import { getDeskLink, syncConnectedDevices } from "../link/desk";
import type { OutgoingLinkMessage } from "../link/messages";

export interface Script {
  id: string;
  title: string;
  folder: string;
  tags: string[];
  body: string;
  createdAt: number;
  updatedAt: number;
  version?: number;
}

export type LibraryView = "grid" | "list";

export const DESK_KEYS = {
  scripts: "norvela.desk.scripts",
  deleted: "norvela.desk.deleted",
  folders: "norvela.desk.folders",
  devices: "norvela.desk.devices",
  wpm: "norvela.desk.wpm",
  view: "norvela.desk.view",
} as const;

export const UNTITLED = "Untitled script";
export const DEFAULT_DESK_WPM = 150;

// One shared empty list per key, so that reads of an absent key keep their identity.
const NO_SCRIPTS: Script[] = [];
const NO_IDS: string[] = [];
const NO_FOLDERS: string[] = [];
const NO_DEVICES: PairedDevice[] = [];

const asList = <T>(value: unknown, empty: T[]): T[] => (Array.isArray(value) ? (value as T[]) : empty);

export function readDeskScripts(): Script[] {
  return asList(readStored<unknown>(DESK_KEYS.scripts, NO_SCRIPTS), NO_SCRIPTS);
}

export function readDeskFolders(): string[] {
  return asList(readStored<unknown>(DESK_KEYS.folders, NO_FOLDERS), NO_FOLDERS);
}

export function readDeskDeleted(): string[] {
  return asList(readStored<unknown>(DESK_KEYS.deleted, NO_IDS), NO_IDS);
}

function readDevices(): PairedDevice[] {
  return asList(readStored<unknown>(DESK_KEYS.devices, NO_DEVICES), NO_DEVICES);
}

const writeScripts = (next: Updater<Script[]>) =>
  writeStored<Script[]>(DESK_KEYS.scripts, (cur) => next(asList(cur, NO_SCRIPTS)), NO_SCRIPTS);

// Hooks: the value and a setter over the key, following this page and the others.

function useList<T>(key: string, empty: T[]): [T[], (v: T[] | Updater<T[]>) => T[]] {
  const [value, set] = useStored<T[]>(key, empty);
  return [asList(value, empty), set];
}

export function useDeskScripts() {
  return useList<Script>(DESK_KEYS.scripts, NO_SCRIPTS);
}

export function useDeskFolders() {
  return useList<string>(DESK_KEYS.folders, NO_FOLDERS);
}

export function useDeskDevices() {
  return useList<PairedDevice>(DESK_KEYS.devices, NO_DEVICES);
}

export function useDeskWpm(): [number, (v: number | Updater<number>) => number] {
  const [value, set] = useStored<number>(DESK_KEYS.wpm, DEFAULT_DESK_WPM);
  return [typeof value === "number" && value > 0 ? value : DEFAULT_DESK_WPM, set];
}

export function useLibraryView(): [LibraryView, (v: LibraryView | Updater<LibraryView>) => LibraryView] {
  const [value, set] = useStored<LibraryView>(DESK_KEYS.view, "grid");
  return [value === "list" ? "list" : "grid", set];
}

/** Sends one message to every paired reader that is connected right now (muting applies). */
function tellConnectedReaders(make: (deviceId: string) => OutgoingLinkMessage): void {
  const devices = readDevices();
  if (devices.length === 0) return;
  const link = getDeskLink();
  for (const d of devices) {
    if (d && typeof d.id === "string" && link.isConnected(d.id)) link.send(make(d.id));
  }
}

export function getDeskScript(id: string): Script | undefined {
  return readDeskScripts().find((s) => s.id === id);
}

export function saveDeskScript(script: Script): Script {
  const copy: Script = { ...script, updatedAt: Date.now() };
  writeScripts((list) => {
    const at = list.findIndex((s) => s.id === copy.id);
    if (at < 0) return [copy, ...list];
    const next = list.slice();
    next[at] = copy;
    return next;
  });
  addDeskFolder(copy.folder);
  queueScriptSave(copy.id);
  tellConnectedReaders((to) => ({ type: "upsert", to, script: copy }));
  return copy;
}

export function createDeskScript(fields: Partial<Script> = {}): Script {
  const t = Date.now();
  const script: Script = {
    id: newId(),
    title: UNTITLED,
    folder: "",
    tags: [],
    body: "",
    createdAt: t,
    updatedAt: t,
    ...fields,
  };
  return saveDeskScript(script);
}

export function deleteDeskScript(id: string): void {
  const script = getDeskScript(id);
  if (script) queueScriptDelete(script);
  writeScripts((list) => list.filter((s) => s.id !== id));
  writeStored<string[]>(DESK_KEYS.deleted, (cur) => [...asList<string>(cur, NO_IDS), id], NO_IDS);
  tellConnectedReaders((to) => ({ type: "remove", to, id }));
}

export function addDeskFolder(name: string | undefined | null): void {
  const folder = typeof name === "string" ? name.trim() : "";
  if (!folder) return;
  if (readDeskFolders().includes(folder)) return;
  writeStored<string[]>(DESK_KEYS.folders, (cur) => [...asList<string>(cur, NO_FOLDERS), folder], NO_FOLDERS);
}

const SAMPLE_PARAGRAPHS = [
  "Hey, I'm Sam. [smile, look to camera] If your prints keep failing at layer three, it's probably not your fault. Today I've got three cheap upgrades that fixed my printer for good.",
  "None of them costs more than a takeaway, and you can fit all three in one afternoon. [pause] Let's start with the one that made the biggest difference.",
  "Upgrade one: a glass bed. [hold up the part] This sheet cost me eight pounds. It sits flat, it cleans in seconds, and the first layer finally sticks the same way every time.",
  "Upgrade two: stiffer bed springs. [hold up the part] The stock ones drift after a week, so you end up levelling again and again. These hold, and they take ten minutes to fit.",
  "Upgrade three is free: clean the nozzle before every long print. [pause] That's it. Three small changes, and no more failed prints at layer three. [lean in] Tell me in the comments which one you'll try first.",
];

export const SAMPLE_TITLE = "Three cheap upgrades that fixed my 3D printer";
export const SAMPLE_BODY = SAMPLE_PARAGRAPHS.join("\n\n");

export function sampleScript(now: number = Date.now()): Script {
  return {
    id: newId(),
    title: SAMPLE_TITLE,
    folder: "3D Printing",
    tags: [],
    body: SAMPLE_BODY,
    createdAt: now,
    updatedAt: now,
  };
}

export function addSampleScript(): Script {
  return saveDeskScript(sampleScript());
}

const HOUR = 3_600_000;
const DAY = 86_400_000;

interface DemoEntry {
  title: string;
  folder: string;
  tags: string[];
  age: number;
  paragraphs: string[];
}

const DEMO: DemoEntry[] = [
  {
    title: "Six months with two printers: an honest review",
    folder: "3D Printing",
    tags: ["review"],
    age: DAY + 3 * HOUR,
    paragraphs: [
      "Six months ago I bought two printers in the same week, a cheap one and a fancy one. [smile] Today I'll tell you which one I still use every day.",
      "The cheap one needed an evening of tuning before it printed anything I'd show you. Since then it has run almost every night without a single complaint.",
      "The fancy one printed beautifully out of the box. [hold up both prints] But it's loud, the software nags you, and the spare parts cost twice as much.",
      "So here's my honest answer: buy the cheap one, and spend the difference on good filament. [pause] You'll thank me in six months.",
    ],
  },
  {
    title: "Module one: pricing your work",
    folder: "Course",
    tags: [],
    age: 4 * DAY,
    paragraphs: [
      "Welcome to module one. [look to camera] Before we talk about tools or materials, we need to talk about money, because most makers charge far too little.",
      "A price isn't just the cost of the filament. It's your time, your machine, the prints that failed, and the hour you spent answering messages about it.",
      "By the end of this module you'll have one simple sheet that gives you a fair price for anything you make. [pause] Grab a notebook, and let's begin.",
    ],
  },
  {
    title: "Shop update: new lamps and a restock",
    folder: "Shop",
    tags: ["short"],
    age: 5 * DAY,
    paragraphs: [
      "Quick shop update. [smile] The spiral lamps are back in stock, and there's a new smaller version for bedside tables.",
      "Everything ships on Monday, and the link is in the description. Thanks for keeping this little shop going.",
    ],
  },
  {
    title: "Sponsor read: filament subscription",
    folder: "Sponsors",
    tags: ["sponsor"],
    age: 19 * DAY,
    paragraphs: [
      "This video is sponsored by a filament subscription I've actually used for a year. [hold up the spool] Every month a fresh spool turns up, dried and sealed, in the colours you picked.",
      "No more running out halfway through a print on a Sunday. [pause] Use the code in the description and your first month is half price.",
    ],
  },
  {
    title: "Channel trailer",
    folder: "Channel",
    tags: ["short"],
    age: 28 * DAY,
    paragraphs: [
      "Hi, I'm Sam, and this channel is about making useful things with a 3D printer. [smile, look to camera]",
      "Every week there's a new project, an honest review, or a fix for something that's been driving you mad.",
      "If that sounds like your kind of workshop, subscribe, and I'll see you in the next one. [wave]",
    ],
  },
];

export const DEMO_FOLDERS = ["3D Printing", "Course", "Shop", "Sponsors", "Channel"];

export function demoLibrary(now: number = Date.now()): Script[] {
  const first: Script = { ...sampleScript(now - 2 * HOUR), tags: ["short"] };
  const rest = DEMO.map((d): Script => {
    const updatedAt = now - d.age;
    return {
      id: newId(),
      title: d.title,
      folder: d.folder,
      tags: d.tags.slice(),
      body: d.paragraphs.join("\n\n"),
      createdAt: updatedAt - DAY,
      updatedAt,
    };
  });
  return [first, ...rest];
}

export function loadDemoLibrary(): void {
  const demo = demoLibrary(Date.now());
  for (const old of readDeskScripts()) queueScriptDelete(old);
  writeStored<Script[]>(DESK_KEYS.scripts, demo, NO_SCRIPTS);
  for (const s of demo) queueScriptSave(s.id);
  writeStored<string[]>(DESK_KEYS.folders, DEMO_FOLDERS.slice(), NO_FOLDERS);
  syncConnectedDevices();
}
