// The parts of Vite the tests use: the page sources, the pages and the style sheet read as text.
interface ImportMeta {
  glob(pattern: string, options: { query: "?raw"; import: "default"; eager: true }): Record<string, string>;
  glob(pattern: string, options: { eager: true }): Record<string, Record<string, unknown>>;
}

declare module "*.css?raw" {
  const text: string;
  export default text;
}

declare module "*.md?raw" {
  const text: string;
  export default text;
}

declare module "*.html?raw" {
  const text: string;
  export default text;
}
