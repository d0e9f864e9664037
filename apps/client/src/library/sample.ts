// The sample script that a new desk library and a new reader start with.
import { newId } from "../lib/script";
import type { Script } from "./scriptRecord";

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
