// Local storage for the phone page's tests: a plain map behind the page's key-value interface.
import type { KeyValue } from "../src/mobile/hosts";

export class Mem implements KeyValue {
  m = new Map<string, string>();
  getItem(k: string) {
    return this.m.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
}
