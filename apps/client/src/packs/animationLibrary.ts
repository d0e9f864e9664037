// The animation library's own minified text, written into pages that are previewed or drawn into video.
import text from "gsap/dist/gsap.min.js?raw";

export const animationLibraryText: string = text;
