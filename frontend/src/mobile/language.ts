// The phone page's language, set before any other module of the page is evaluated (the entry imports this
// first), so texts a module takes when it loads are already in the user's language.
import { setPageLanguage, storedLanguage } from "../lib/i18n";

setPageLanguage(storedLanguage() ?? "zh");
