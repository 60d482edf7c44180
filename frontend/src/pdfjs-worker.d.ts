// The worker half of pdf.js, as the address of its file in the bundle (lib/pdfRender.ts starts it).
declare module "pdfjs-dist/build/pdf.worker.min.mjs?url" {
  const url: string;
  export default url;
}
