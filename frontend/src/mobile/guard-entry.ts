// load-guard.js: armed as soon as the page's head is read.
import { startGuard } from "./guard";

const storage = (get: () => Storage) => {
  try {
    return get();
  } catch {
    return null;
  }
};

startGuard({
  win: window,
  local: storage(() => window.localStorage),
  session: storage(() => window.sessionStorage),
  now: () => Date.now(),
});
