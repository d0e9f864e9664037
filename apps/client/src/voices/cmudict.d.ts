// The pronouncing dictionary chunk that the build generates.
declare module "virtual:norvela-cmudict" {
  const dictionary: Readonly<Record<string, string>>;
  export default dictionary;
}
