// Stands in for tivax.exe in the installer's test of a build without the
// window (no WebView2 SDK): the real icon and version resource, and nothing else.
int main() { return 0; }
