// The phone page's language, set before any other module of the page is evaluated (the entry imports this
// first), so texts a module takes when it loads are already in the user's language.
// The page bundles its English texts rather than loading them: its first render cannot wait on a phone's
// network.
import { provideEnglish, setPageLanguage, storedLanguage } from "../lib/i18n";
import ENGLISH from "../lib/dictionary?lang=en";

provideEnglish(ENGLISH);
setPageLanguage(storedLanguage() ?? "zh");
