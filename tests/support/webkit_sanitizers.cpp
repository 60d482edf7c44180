// The sanitizers' defaults of a test program that runs WebKitGTK in its own process.

// What GTK and WebKit keep past the end of their loop (fonts, the web context's caches).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:^g_malloc$\nleak:libgio\n";
}
// JavaScriptCore, built without RTTI, releases shared pointers through this program's inline copies of
// libstdc++'s code when a large page message makes it drop a virtual machine; the vptr checks then report
// a false fault in libstdc++'s own machinery (the desktop tests carry the same list).
extern "C" const char* __ubsan_default_options() { return VELKOR_WEBKIT_UBSAN_OPTIONS; }
