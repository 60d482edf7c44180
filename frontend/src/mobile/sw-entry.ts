// sw.js
import { installWorker } from "./sw";

installWorker(self as unknown as Parameters<typeof installWorker>[0]);
