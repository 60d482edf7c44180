// The interface dictionary in one language (scripts/text-languages.mjs): a flat table from key to text.
declare module "*/dictionary?lang=zh" {
  const texts: Readonly<Record<string, string>>;
  export default texts;
}
declare module "*/dictionary?lang=en" {
  const texts: Readonly<Record<string, string>>;
  export default texts;
}
