// The interface the window shell injects into the top-level pages of its own origin.
export interface VelkorShell {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  // The same call with the arguments (one JSON object) and the answer as JSON text, for data whose
  // integers a script number cannot hold.
  invokeText?(command: string, argsText: string): Promise<string>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  // How the views draw: with compositing, or without it (no GPU, or the user's choice).
  drawing?: "composited" | "software";
}

declare global {
  interface Window {
    __VELKOR__?: VelkorShell;
    // The program's PDF render requests (lib/pdfRender.ts).
    __velkorRenderPdf?: (requestId: string, base64: string, maxPages: number, pages: number[] | null) => void;
    __velkorRenderPdfText?: (requestId: string, base64: string, maxPages: number) => void;
    // The program stopped waiting for this request: its work ends.
    __velkorCancelPdf?: (requestId: string) => void;
    // Requests still under way (their workers running).
    __velkorPdfRequests?: () => number;
  }
}
