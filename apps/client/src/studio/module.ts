// The Studio module, loaded on the first visit to a Studio route.
export { StudioHome } from "./StudioHome";
export { OpenTake } from "./OpenTake";
