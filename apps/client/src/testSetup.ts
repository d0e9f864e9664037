// Unit-test set-up: screens' waits get room for a loaded machine, where a store write can take seconds.
if (typeof document !== "undefined") {
  const { configure } = await import("@testing-library/react");
  configure({ asyncUtilTimeout: 10000 });
}

export {};
