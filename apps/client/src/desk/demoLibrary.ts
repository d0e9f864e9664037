// The desk's demo library: six short scripts in the sample's voice, fetched only when the
// user asks for them (the developer button, or the address parameter "demo").
import { newId } from "../lib/script";
import { writeFolders, writeScripts, type Script } from "../library/scripts";
import { sampleScript } from "../library/sample";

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
  writeScripts("desk", demoLibrary(Date.now()), "user");
  writeFolders(DEMO_FOLDERS.slice());
}
