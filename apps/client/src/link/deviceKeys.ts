// The stored keys of this page's link identity and the app's version: constants that screens
// read without the device-naming code in device.ts.

/** The web application's version, carried in Device records, error reports and feedback. */
export const APP_VERSION = "1.0.0";

export const DEVICE_KEY = "norvela.tab.device";
export const DESK_SELF_KEY = "norvela.desk.self";
export const PAIRING_KEY = "norvela.tab.pairing";
export const DESK_DEVICES_KEY = "norvela.desk.devices";
